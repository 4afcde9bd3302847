#include "platform/qt/QtDialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

#include "platform/Version.h"

namespace platform {

QString QtFilterFromPipes(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    filters << parts[i] + QStringLiteral(" (") + patterns.simplified() + QStringLiteral(")");
  }
  // A description without patterns: shown as it stands.
  if (parts.size() % 2 == 1 && !parts.back().isEmpty()) filters << parts.back();
  return filters.join(QStringLiteral(";;"));
}

QString QtMessageText(const std::string& text) {
  QString result;
  result.reserve(static_cast<qsizetype>(text.size()));
  const QString source = QString::fromStdString(text);
  for (qsizetype i = 0; i < source.size(); ++i) {
    const QChar c = source[i];
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
      const QChar pair = c == QLatin1Char('\r') ? QLatin1Char('\n') : QLatin1Char('\r');
      if (i + 1 < source.size() && source[i + 1] == pair) ++i;
      result += QLatin1Char('\n');
    } else {
      result += c;
    }
  }
  return result;
}

bool TQtDialogs::ExecuteSave(const TSaveDialogOptions& options, std::string& fileName) {
  QFileDialog dialog(QApplication::activeWindow(), QString(),
                     QString::fromStdString(options.InitialDir), QtFilterFromPipes(options.Filter));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  QString suffix = QString::fromStdString(options.DefaultExt);
  if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
  dialog.setDefaultSuffix(suffix);
  dialog.setViewMode(options.ViewDetail ? QFileDialog::Detail : QFileDialog::List);
  dialog.setSizeGripEnabled(options.EnableSizing);
  for (;;) {
    if (dialog.exec() != QDialog::Accepted) return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return false;
    const QFileInfo info(chosen.front());
    if (options.PathMustExist && !info.absoluteDir().exists()) {
      QMessageBox::warning(&dialog, dialog.windowTitle(),
                           QStringLiteral("The folder %1 does not exist.")
                               .arg(QDir::toNativeSeparators(info.absolutePath())));
      continue;
    }
    fileName = QDir::toNativeSeparators(info.absoluteFilePath()).toStdString();
    return true;
  }
}

bool TQtDialogs::ExecuteOpen(const TOpenDialogOptions& options, std::string& fileName) {
  QFileDialog dialog(QApplication::activeWindow(), QString(),
                     QString::fromStdString(options.InitialDir), QtFilterFromPipes(options.Filter));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  fileName = QDir::toNativeSeparators(QFileInfo(chosen.front()).absoluteFilePath()).toStdString();
  return true;
}

TModalResult TQtDialogs::Question(const std::string& caption, const std::string& message,
                                  TModalResult preferred) {
  const auto answer =
      QMessageBox::question(QApplication::activeWindow(), QString::fromStdString(caption),
                            QtMessageText(message), QMessageBox::Yes | QMessageBox::No,
                            preferred == TModalResult::mrNo ? QMessageBox::No : QMessageBox::Yes);
  return answer == QMessageBox::Yes ? TModalResult::mrYes : TModalResult::mrNo;
}

void TQtDialogs::ShowMessage(const std::string& text) {
  QMessageBox::information(QApplication::activeWindow(), QString::fromUtf8(kProductName),
                           QtMessageText(text));
}

void TQtDialogs::ShowError(const std::string& text) {
  QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("Error"), QtMessageText(text));
}

}  // namespace platform
