// The preview pane: shows a page fitted into the pane on a white background.
#pragma once

#include <QImage>
#include <QWidget>

namespace quire {

class TIEBitmap;

// Converts a bitmap of any format into a 24-bit QImage (a copy).
QImage BitmapToQImage(const TIEBitmap& bmp);

class TPreviewView : public QWidget {
  Q_OBJECT
public:
  explicit TPreviewView(QWidget* parent = nullptr);
  void SetImage(const QImage& image);
  void Clear();
  const QImage& Image() const { return fImage; }
  QSize sizeHint() const override { return {292, 300}; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QImage fImage;
};

}  // namespace quire
