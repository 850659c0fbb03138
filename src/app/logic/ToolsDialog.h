#pragma once
// TfrmTools: maintenance of a disk file that is not connected: change the
// drive name and letter stored in it, change its password, repair it. Each
// operation asks for the file and its password and works on it through a
// drive session that is closed at the end.

#include <functional>

#include "app/logic/GlobalCtx.h"
#include "app/logic/WindowOps.h"

namespace qd {

class TSingleFile;

class TfrmTools : public TDialog {
public:
    static constexpr const char* kCaption = "Tools";
    // "&" marks each button's accelerator (Alt+S, Alt+P, Alt+R).
    static constexpr const char* kChangeDriveInfoCaption = "Change Disk &Setting";
    static constexpr const char* kChangePasswordCaption = "Change Disk &Password";
    static constexpr const char* kRepairFileCaption = "&Repair Disk File";
    static constexpr const char* kLongTimeLabel = "It will take a long time !";
    static constexpr const char* kTitle = "Quorrel Disk";

    TfrmTools(IWindowOps& windowOps, TGlobalCtx& ctx);
    const char* ClassName() const override { return "TfrmTools"; }

    void btnChangeDriveInfoClick();
    void btnChangePasswordClick();
    void btnRepairFileClick();

private:
    // Asks for the disk file and its password until the session opens it
    // (or the user cancels), then runs the operation on the open session.
    void WithOpenDisk(const std::function<void(TSingleFile&)>& operation);

    IWindowOps& FWindowOps;
    TGlobalCtx& FCtx;
};

}  // namespace qd
