/*
 * Shows a modal information box titled with the application's name.
 */
#include "Dialogs.h"

#include <QCoreApplication>
#include <QMessageBox>

void MessageBoxDialogs::showMessage(const QString& text) {
  QMessageBox::information(parent_, QCoreApplication::applicationName(), text);
}
