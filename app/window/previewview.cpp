/*
 * Turns a bitmap into a 24-bit QImage and shows one stored image on a white pane, shrunk to fit
 * and centred. BitmapToQImage converts a copy when the format is not 24-bit RGB and returns a null
 * image when the bitmap is empty, conversion fails or allocation fails. SetImage and Clear only
 * replace the stored image and schedule a repaint; paintEvent does all the drawing.
 */
#include "app/window/previewview.h"

#include <QPainter>
#include <cstring>

#include "raster/bitmap.h"

namespace quire {

QImage BitmapToQImage(const TIEBitmap& bmp) {
  if (bmp.IsEmpty()) return {};
  const TIEBitmap* src = &bmp;
  TIEBitmap converted;
  if (bmp.PixelFormat() != ie24RGB) {
    // Convert a copy: some conversions change their source in place.
    converted.SetLocation(ieMemory);
    converted.Assign(bmp);
    converted.SetPixelFormat(ie24RGB);
    if (converted.PixelFormat() != ie24RGB || converted.IsEmpty()) return {};
    src = &converted;
  }
  QImage img(src->Width(), src->Height(), QImage::Format_BGR888);
  if (img.isNull()) return {};
  const std::size_t rowBytes = static_cast<std::size_t>(src->Width()) * 3;
  // Only Width * 3 bytes are copied per row because QImage pads each scanline to 4 bytes: a width
  // of 5 copies 15 bytes into a 16-byte line.
  for (int y = 0; y < src->Height(); ++y) std::memcpy(img.scanLine(y), src->GetScanLine(y), rowBytes);
  return img;
}

TPreviewView::TPreviewView(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
  setMinimumSize(80, 80);
}

void TPreviewView::SetImage(const QImage& image) {
  fImage = image;
  update();
}

void TPreviewView::Clear() {
  fImage = QImage();
  update();
}

void TPreviewView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (fImage.isNull()) return;
  // Fit and shrink: never enlarge beyond the pane, keep proportions.
  QSize s = fImage.size();
  // Example: a 1000x500 image in a 400x300 pane scales to 400x200 and is drawn from y = 50, while
  // a 200x100 image stays 200x100 and sits in the middle.
  if (s.width() > width() || s.height() > height()) s.scale(size(), Qt::KeepAspectRatio);
  const QRect target((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, fImage);
}

}  // namespace quire
