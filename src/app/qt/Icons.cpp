#include "app/qt/Icons.h"

// The pictures are compiled into the static library; its resources must be
// registered before first use (nothing references them otherwise, so the
// linker would leave their initialiser out).
static void RegisterPictures() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    (void)registered;
}

namespace qd::qt {

QIcon ProgramIcon() {
    RegisterPictures();
    return QIcon(":/icons/quorrel-disk.svg");
}

QIcon TrayIcon(int index) {
    RegisterPictures();
    return QIcon(index == 0 ? ":/icons/quorrel-disk-disconnected.svg" : ":/icons/quorrel-disk-connected.svg");
}

QIcon BulletIcon() {
    RegisterPictures();
    return QIcon(":/icons/bullet.svg");
}

}  // namespace qd::qt
