// The window's look: Fusion with a calm blue-gray palette.
#pragma once

class QApplication;

namespace quire {
void ApplyQuirepageStyle(QApplication& app);
}
