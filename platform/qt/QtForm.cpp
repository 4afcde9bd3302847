#include "platform/qt/QtForm.h"

#include <QCloseEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <bit>
#include <utility>

#include "platform/qt/QtApplication.h"

namespace platform {
namespace {

// Format_RGB32 is one 0xAARRGGBB word per pixel: B, G, R, A bytes only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "pixels are B, G, R, A bytes");

constexpr uint16_t kVkOther = 0xDF;

// The virtual-key codes of the keys that are no letter, digit or function key.
constexpr std::pair<int, uint16_t> kVirtualKeys[] = {
    {Qt::Key_Backspace, 8},     {Qt::Key_Tab, 9},
    {Qt::Key_Backtab, 9},       {Qt::Key_Clear, 12},
    {Qt::Key_Return, 13},       {Qt::Key_Enter, 13},
    {Qt::Key_Shift, 16},        {Qt::Key_Control, 17},
    {Qt::Key_Alt, 18},          {Qt::Key_AltGr, 18},
    {Qt::Key_Pause, 19},        {Qt::Key_CapsLock, 20},
    {Qt::Key_Escape, 27},       {Qt::Key_Space, 32},
    {Qt::Key_PageUp, 33},       {Qt::Key_PageDown, 34},
    {Qt::Key_End, 35},          {Qt::Key_Home, 36},
    {Qt::Key_Left, 37},         {Qt::Key_Up, 38},
    {Qt::Key_Right, 39},        {Qt::Key_Down, 40},
    {Qt::Key_Print, 44},        {Qt::Key_Insert, 45},
    {Qt::Key_Delete, 46},       {Qt::Key_Meta, 91},
    {Qt::Key_Menu, 93},         {Qt::Key_NumLock, 144},
    {Qt::Key_ScrollLock, 145},  {Qt::Key_Semicolon, 0xBA},
    {Qt::Key_Colon, 0xBA},      {Qt::Key_Equal, 0xBB},
    {Qt::Key_Plus, 0xBB},       {Qt::Key_Comma, 0xBC},
    {Qt::Key_Less, 0xBC},       {Qt::Key_Minus, 0xBD},
    {Qt::Key_Underscore, 0xBD}, {Qt::Key_Period, 0xBE},
    {Qt::Key_Greater, 0xBE},    {Qt::Key_Slash, 0xBF},
    {Qt::Key_Question, 0xBF},   {Qt::Key_QuoteLeft, 0xC0},
    {Qt::Key_AsciiTilde, 0xC0}, {Qt::Key_BracketLeft, 0xDB},
    {Qt::Key_BraceLeft, 0xDB},  {Qt::Key_Backslash, 0xDC},
    {Qt::Key_Bar, 0xDC},        {Qt::Key_BracketRight, 0xDD},
    {Qt::Key_BraceRight, 0xDD}, {Qt::Key_Apostrophe, 0xDE},
    {Qt::Key_QuoteDbl, 0xDE},
};

}  // namespace

uint16_t VirtualKeyFromQt(int qtKey) {
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return static_cast<uint16_t>(qtKey);
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return static_cast<uint16_t>(qtKey);
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
    return static_cast<uint16_t>(112 + (qtKey - Qt::Key_F1));
  for (const auto& [key, code] : kVirtualKeys) {
    if (key == qtKey) return code;
  }
  return kVkOther;
}

// ---- widget ----

TQtFormWidget::TQtFormWidget(TQtApplication& app)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      App(app) {
  setFocusPolicy(Qt::StrongFocus);
}

void TQtFormWidget::SetImage(int x, int y, const uint32_t* pixels, int width, int height) {
  Pixels = pixels;
  ImageX = x;
  ImageY = y;
  ImageWidth = width;
  ImageHeight = height;
}

void TQtFormWidget::paintEvent(QPaintEvent* /*event*/) {
  if (Pixels == nullptr || ImageWidth <= 0 || ImageHeight <= 0) return;
  const QImage image(reinterpret_cast<const uchar*>(Pixels), ImageWidth, ImageHeight,
                     static_cast<qsizetype>(ImageWidth) * 4, QImage::Format_RGB32);
  QPainter painter(this);
  painter.drawImage(ImageX, ImageY, image);
}

void TQtFormWidget::keyPressEvent(QKeyEvent* event) {
  event->accept();
  if (Events == nullptr) return;
  uint16_t key = VirtualKeyFromQt(event->key());
  App.Guarded([&] { Events->FormKeyDown(key); });
  if (key == 0 || Events == nullptr || event->text().isEmpty()) return;
  char typed = event->text().at(0).toLatin1();
  if (typed == 0) return;
  App.Guarded([&] { Events->FormKeyPress(typed); });
}

void TQtFormWidget::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (Events != nullptr) App.Guarded([&] { Events->FormMouseUp(); });
}

void TQtFormWidget::closeEvent(QCloseEvent* event) {
  // Once terminating (a double Escape, quitting closes the windows) there is nothing to save.
  if (!App.Terminated() && Events != nullptr) App.Guarded([&] { Events->FormClose(); });
  App.Terminate();
  event->accept();
}

// ---- form surface ----

TQtForm::TQtForm(TQtApplication& app) : Window(new TQtFormWidget(app)) {}

TQtForm::~TQtForm() {
  Window->SetEvents(nullptr);
  delete Window;
}

void TQtForm::DrawImage(int x, int y, const uint32_t* pixels, int width, int height) {
  Window->SetImage(x, y, pixels, width, height);
  if (pixels != nullptr && width > 0 && height > 0) Window->repaint(x, y, width, height);
}

void TQtForm::SetBounds(int left, int top, int width, int height) {
  Window->move(left, top);
  Window->setFixedSize(width, height);
}

void TQtForm::SetCaption(const std::string& caption) {
  Window->setWindowTitle(QString::fromStdString(caption));
}

std::string TQtForm::Caption() const { return Window->windowTitle().toStdString(); }

void TQtForm::SetEvents(TFormEvents* events) { Window->SetEvents(events); }

void TQtForm::Show() {
  Window->show();
  Window->activateWindow();
}

}  // namespace platform
