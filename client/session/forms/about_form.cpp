#include "client/session/forms/about_form.h"
#include "shared/base/qt_text.h"

#include "client/session/branding.h"
#include "client/session/forms/click_label.h"
#include "client/session/safe_names.h"
#include "client/session/session_services.h"
#include "client/translation/multilanguage.h"

#include <QFont>
#include <QPixmap>
#include <QPushButton>

namespace zarvelin {

TAboutForm::TAboutForm(QWidget *owner, const std::filesystem::path &appDir, TDesktop &desktop)
    : QDialog(owner), desktop_(desktop) {
  setObjectName("AboutForm");
  setFixedSize(373, 236);
  // "关与": the caption as the product has always had it.
  setWindowTitle(Q("关与" + GetBrandCaption(appDir)));

  Image1 = new QLabel(this);
  Image1->setGeometry(2, 2, 369, 51);
  Image1->setScaledContents(true);
  Image1->setPixmap(QPixmap(QString::fromStdString((appDir / "Pic" / "login.bmp").string())));

  // The installation's texts: shown as text, never as markup.
  Label3 = new QLabel(this);
  Label3->setTextFormat(Qt::PlainText);
  Label3->setGeometry(8, 64, 357, 24);
  QFont bold = Label3->font();
  bold.setBold(true);
  Label3->setFont(bold);
  Label3->setText(Q(GetBrandTitle(appDir)));

  Label1 = new QLabel(this);
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label1->setGeometry(5, 96, 364, 78);
  Label1->setText(Q(GetCompanyText(appDir)));

  Label4 = new TClickLabel(this);
  Label4->setTextFormat(Qt::PlainText);
  Label4->setGeometry(8, 178, 357, 18);
  Label4->setStyleSheet("color: blue;");
  Label4->setCursor(Qt::PointingHandCursor);
  Label4->setText(Q(GetBrandHomeUrl(appDir)));
  Label4->OnClick = [this] { Label3Click(); };

  bsSkinButton1 = new QPushButton(QStringLiteral("关闭"), this);
  bsSkinButton1->setObjectName("bsSkinButton1");
  bsSkinButton1->setGeometry(290, 203, 75, 25);
  connect(bsSkinButton1, &QPushButton::clicked, this, &QDialog::close);

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("bsSkinButton1", ComponentFamily::Button, bsSkinButton1);
  translator->SetActive(true);
  // The translator sets the caption of the design; the product names it.
  setWindowTitle(Q("关与" + GetBrandCaption(appDir)));
}

void TAboutForm::Label3Click() {
  const std::string url = Label4->text().trimmed().toStdString();
  // Only web addresses: a file or program address in the installation's
  // settings opens nothing.
  if (IsWebAddress(url)) {
    desktop_.OpenWebUrl(url);
  }
}

TAboutForm *ShowAboutForm(QWidget *owner, const std::filesystem::path &appDir, TDesktop &desktop) {
  TAboutForm *form = owner != nullptr
                         ? owner->findChild<TAboutForm *>(QString(), Qt::FindDirectChildrenOnly)
                         : nullptr;
  if (form == nullptr) {
    form = new TAboutForm(owner, appDir, desktop);
    form->setAttribute(Qt::WA_DeleteOnClose);
  }
  form->show();
  form->raise();
  form->activateWindow();
  return form;
}

} // namespace zarvelin
