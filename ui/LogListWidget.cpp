#include "LogListWidget.h"

#include <algorithm>

#include <QScrollBar>
#include <QStyledItemDelegate>

namespace {

// Rows of one fixed size: wide enough for any line, so the view never measures
// text and never elides it, and all of the same height, so laying out
// thousands of rows costs next to nothing. The scroll range comes from the
// extent instead (updateGeometries).
class FixedRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  static constexpr int kRowWidth = 1 << 16;
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {kRowWidth, LogListWidget::kRowHeight};
  }
};

}  // namespace

LogListWidget::LogListWidget(QWidget* parent) : QListWidget(parent) {
  setItemDelegate(new FixedRowDelegate(this));
  setUniformItemSizes(true);
  setTextElideMode(Qt::ElideNone);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
}

void LogListWidget::setHorizontalExtent(int pixels) {
  if (pixels == extent_) return;
  extent_ = pixels;
  updateGeometries();
}

void LogListWidget::updateGeometries() {
  QListWidget::updateGeometries();
  // As a list box with a horizontal extent: the content scrolls until its
  // right edge, `extent_` pixels from the left, is in view.
  QScrollBar* bar = horizontalScrollBar();
  const int page = viewport()->width();
  bar->setRange(0, std::max(0, extent_ - page));
  bar->setPageStep(std::max(1, page));
  bar->setSingleStep(std::max(1, fontMetrics().averageCharWidth()));
}
