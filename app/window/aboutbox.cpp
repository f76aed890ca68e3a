/*
 * Builds the About dialog as a fixed-size column: a bold title, a horizontal rule, a read-only
 * text area and an OK button that accepts the dialog. ShowModal fills the text anew each time,
 * centres the box on its parent and blocks until it is closed.
 */
#include "app/window/aboutbox.h"

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quire {

Taboutbox::Taboutbox(QWidget* parent) : QDialog(parent) {
  setObjectName("aboutbox");
  setWindowTitle(tr("About Quirepage for Windows"));
  // The title bar shows no close button, so OK, or Escape as for any QDialog, closes the box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(445, 359);
  auto* layout = new QVBoxLayout(this);
  auto* versioninfo = new QLabel(tr("Quirepage for Windows v2.00"));
  versioninfo->setObjectName("versioninfo");
  versioninfo->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QFont f = versioninfo->font();
  f.setBold(true);
  f.setItalic(true);
  f.setPixelSize(20);
  versioninfo->setFont(f);
  layout->addWidget(versioninfo);
  auto* rule = new QFrame;
  rule->setFrameShape(QFrame::HLine);
  rule->setFixedHeight(9);
  rule->setLineWidth(3);
  layout->addWidget(rule);
  infotext = new QPlainTextEdit;
  infotext->setObjectName("infotext");
  infotext->setReadOnly(true);
  infotext->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Stretch 1 gives the text area all the height the title, rule and button leave.
  layout->addWidget(infotext, 1);
  auto* ok = new QPushButton(tr("OK"));
  ok->setObjectName("AdvSmoothButton1");
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignHCenter);
}

void Taboutbox::ShowModal() {
  infotext->clear();
  infotext->setPlainText(tr(
      "Quirepage merges the pages of TIFF, JPEG and PNG files into one multi-page TIFF, "
      "or extracts every page into its own TIFF, JPEG or PNG file.\n\n"
      "Pages can be downsized with fourteen resampling filters and are stamped with a "
      "resolution and a copyright text. TIFF output is written uncompressed or with "
      "CCITT Group 3, CCITT Group 4, JPEG, PackBits or LZW compression.\n\n"
      "Built with Qt, libjpeg, libpng and zlib."));
  // Without a parent no centring is done, and the box opens where the system places it.
  if (parentWidget() != nullptr) move(parentWidget()->geometry().center() - rect().center());
  exec();
}

}  // namespace quire
