// Build-time tool: renders the user manual (HTML) into the PDF shipped beside the program.
#include <QFile>
#include <QGuiApplication>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  // A wrong argument count exits with status 2, and an unreadable manual exits with 1.
  if (argc != 3) {
    std::fprintf(stderr, "usage: makehelp manual.html out.pdf\n");
    return 2;
  }
  QFile in(QString::fromLocal8Bit(argv[1]));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "makehelp: cannot read %s\n", argv[1]);
    return 1;
  }
  QTextDocument doc;
  // The manual bytes are read as UTF-8, while both paths use the local 8-bit encoding.
  doc.setHtml(QString::fromUtf8(in.readAll()));
  QPdfWriter pdf(QString::fromLocal8Bit(argv[2]));
  pdf.setPageSize(QPageSize(QPageSize::A4));
  pdf.setResolution(96);
  pdf.setPageMargins(QMarginsF(18, 18, 18, 18), QPageLayout::Millimeter);
  pdf.setTitle("Quirepage User Manual");
  // pdf.width() and height() give the area inside the 18 mm margins in units of the 96 dpi set
  // above, so the document breaks its pages to that area.
  doc.setPageSize(QSizeF(pdf.width(), pdf.height()));
  doc.print(&pdf);
  return 0;
}
