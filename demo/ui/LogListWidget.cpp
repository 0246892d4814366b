#include "LogListWidget.h"

#include <algorithm>

#include <QScrollBar>
#include <QStyledItemDelegate>

namespace {

// Every row has the size of the extent: the view then never measures text,
// lays out thousands of rows at next to no cost, and takes its horizontal
// scroll range from the extent. A row is painted wider than that, so a line
// longer than the extent is never cut short or elided.
class ExtentRowDelegate final : public QStyledItemDelegate {
 public:
  explicit ExtentRowDelegate(LogListWidget* list) : QStyledItemDelegate(list), list_(list) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {std::max(1, list_->horizontalExtent()), LogListWidget::kRowHeight};
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem wide(option);
    wide.rect.setWidth(std::max(option.rect.width(), kPaintWidth));
    QStyledItemDelegate::paint(painter, wide, index);
  }

 private:
  static constexpr int kPaintWidth = 1 << 16;
  LogListWidget* list_;
};

}  // namespace

LogListWidget::LogListWidget(QWidget* parent) : QListWidget(parent) {
  setItemDelegate(new ExtentRowDelegate(this));
  setUniformItemSizes(true);
  setTextElideMode(Qt::ElideNone);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Lines are drawn and measured without kerning or shaping: for the log's
  // Latin text that looks the same, and measuring a long line costs a tenth.
  QFont plain = font();
  plain.setStyleStrategy(QFont::PreferNoShaping);
  plain.setKerning(false);
  setFont(plain);
}

void LogListWidget::revealCurrentSoon() {
  if (revealPending_) return;
  revealPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        revealPending_ = false;
        if (QListWidgetItem* item = currentItem()) {
          viewport()->update();
          scrollToItem(item);
        }
      },
      Qt::QueuedConnection);
}

void LogListWidget::setHorizontalExtent(int pixels) {
  if (pixels == extent_) return;
  extent_ = pixels;
  // The rows take their new width at the next layout.
  scheduleDelayedItemsLayout();
}
