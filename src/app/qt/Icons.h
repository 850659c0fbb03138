#pragma once
// The program's pictures, built into the program from its SVG files.

#include <QIcon>

namespace qd::qt {

QIcon ProgramIcon();
// 0: no drive connected, 1: a drive connected.
QIcon TrayIcon(int index);
QIcon BulletIcon();

}  // namespace qd::qt
