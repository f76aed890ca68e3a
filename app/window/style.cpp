/*
 * Sets the application-wide look once: the Fusion style, a palette of light blue-gray surfaces
 * with dark text and a blue highlight, and a 9-point font. The palette and font go on the
 * application, so widgets take them as their defaults.
 */
#include "app/window/style.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyleFactory>

namespace quire {

void ApplyQuirepageStyle(QApplication& app) {
  app.setStyle(QStyleFactory::create("Fusion"));
  QPalette p;
  const QColor window(0xe9, 0xed, 0xf1), base(0xfb, 0xfc, 0xfd), text(0x1f, 0x2a, 0x36);
  const QColor button(0xdd, 0xe4, 0xeb), highlight(0x4a, 0x6f, 0x93);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, QColor(0xf0, 0xf3, 0xf6));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(0x7a, 0x86, 0x93));
  // Disabled button, window and editor text share one lighter gray so it stands apart from the
  // dark active text.
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x9a, 0xa4, 0xae));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x9a, 0xa4, 0xae));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x9a, 0xa4, 0xae));
  app.setPalette(p);
  QFont f = app.font();
  // Only the size changes; the family stays as it was.
  f.setPointSize(9);
  app.setFont(f);
}

}  // namespace quire
