#include "client/session/session_windows.h"

#include "client/session/safe_names.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

namespace zarvelin {

namespace {

QString Q(const std::string &s) {
  return QString::fromStdString(s);
}

QWidget *TextWindow(const std::string &title, const std::string &text) {
  auto *w = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowTitle(Q(title));
  auto *layout = new QVBoxLayout(w);
  auto *label = new QLabel(Q(text), w);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  layout->addWidget(label);
  return w;
}

} // namespace

void TQtDesktop::OpenWebUrl(const std::string &url) {
  if (!IsWebAddress(url)) {
    return;
  }
  QDesktopServices::openUrl(QUrl(Q(url), QUrl::StrictMode));
}

bool TQtDesktop::StartProgram(const std::filesystem::path &program,
                              const std::vector<std::string> &args) {
  QStringList list;
  for (const auto &a : args) {
    list << Q(a);
  }
  return QProcess::startDetached(QString::fromStdString(program.string()), list);
}

std::filesystem::path TQtDesktop::OwnProgram() const {
  return QCoreApplication::applicationFilePath().toStdString();
}

void TQtDesktop::OpenLocalFile(const std::filesystem::path &file) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
  }
}

void TQtRegistrationWindows::ShowRegistration() {
  if (!registration_) {
    registration_ = TextWindow("用户注册", "用户注册");
  }
  registration_->show();
  registration_->raise();
}

void TQtRegistrationWindows::CloseRegistration() {
  if (registration_) {
    registration_->close();
  }
}

std::optional<TNetworkFormValues> TQtRegistrationWindows::RunNetworkSettings() {
  QDialog dialog;
  dialog.setWindowTitle("网络设置");
  auto *form = new QFormLayout(&dialog);
  auto *proxy = new QComboBox(&dialog);
  proxy->addItems({"不使用代理", "SOCKS5 代理", "HTTP 代理"});
  auto *server = new QLineEdit(&dialog);
  auto *port = new QLineEdit(&dialog);
  auto *proxyServer = new QLineEdit(&dialog);
  auto *proxyPort = new QLineEdit(&dialog);
  auto *userName = new QLineEdit(&dialog);
  auto *password = new QLineEdit(&dialog);
  password->setEchoMode(QLineEdit::Password);
  if (current_ != nullptr) {
    proxy->setCurrentIndex(std::clamp(current_->ProxyType - 1, 0, 2));
    server->setText(Q(current_->CurrentServer));
    port->setText(QString::number(current_->CurrentPort));
    proxyServer->setText(Q(current_->ProxyServer));
    proxyPort->setText(QString::number(current_->ProxyPort));
    userName->setText(Q(current_->UserName));
    password->setText(Q(current_->Password));
  }
  form->addRow("代理类型", proxy);
  form->addRow("服务器", server);
  form->addRow("端口", port);
  form->addRow("代理服务器", proxyServer);
  form->addRow("代理端口", proxyPort);
  form->addRow("用户名", userName);
  form->addRow("密码", password);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  form->addRow(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  TNetworkFormValues v;
  v.ProxyChoice = proxy->currentIndex();
  v.Server = server->text().toStdString();
  v.Port = port->text().toStdString();
  v.ProxyServer = proxyServer->text().toStdString();
  v.ProxyPort = proxyPort->text().toStdString();
  v.ProxyUserName = userName->text().toStdString();
  v.ProxyPassword = password->text().toStdString();
  return v;
}

void TQtUpdateWindow::ShowUpdate(const std::string &url) {
  if (!window_) {
    window_ = TextWindow("程序升级", "新版本: " + url);
  }
  window_->show();
  window_->raise();
}

} // namespace zarvelin
