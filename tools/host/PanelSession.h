#pragma once
// The effect panel as a host shows it: the areas of the parameters that draw their
// own controls stacked from the top in parameter order, each kPanelWidth wide and as
// high as the parameter asks. Drawing sends each area a DRAW event with a port over
// one canvas; a click sends a press, an optional drag and the release to one area,
// drawing the panel first (as a host shows a panel before anyone clicks it).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Host.h"
#include "RgbaImage.h"

namespace fmrhost {

constexpr int kPanelWidth = 320;
// The effect's "Disk Cache" parameter, whose panel shows where the frames are.
constexpr int32_t kDiskCacheParam = 5;

struct PanelArea {
    int32_t index = 0;  // the parameter
    PF_Rect frame{};    // in panel coordinates
};

// The custom-control areas of the parameters (after parameter set-up).
std::vector<PanelArea> panelAreas(const Host& host);

// Draws every area of the instance into one image of the panel's size (opaque; what
// no control covers stays the panel's dark grey). Throws std::runtime_error when an
// event fails.
RgbaImage drawPanel(Host& host, EffectInstance& fx);

// What the parameter's control shows as text, one piece a line, read the way a screen
// reader would: the area alone is drawn `width` pixels wide (wide enough that nothing
// is cut short) into a port that keeps the text it is given. Throws std::runtime_error
// for a parameter without an area or a failed event.
std::vector<std::string> panelText(Host& host, EffectInstance& fx, int32_t index, int width = 4000);

// What the "Disk Cache" panel says: the directory in use and what it is. A folder the
// effect only reads is drawn "read-only", or "disk full" where its file system has no
// room (`full` then, as well as `readOnly`).
struct DiskCachePanel {
    std::string directory;
    bool temporary = false;
    bool readOnly = false;
    bool full = false;
};
DiskCachePanel readDiskCachePanel(Host& host, EffectInstance& fx);

// What fills the file system of `directory`, which the panel draws "disk full": "not
// writable: its file system has no free inodes" where none is left, else "not
// writable: its file system is full" (no free block, or this user's quota used up).
// No read-only folder: it comes back once files go.
std::string whyFull(const std::string& directory);

// "DIR", "DIR (temporary)", "DIR (read-only)" or, drawn "disk full", "DIR (not
// writable: ...)" (whyFull), followed by "; the project keeps PROJECT_DIR" when the
// project names another directory than the one in use.
std::string describeCache(const DiskCachePanel& panel, const std::string& projectDirectory);

// Press at (x, y) of the parameter's area, drag to `drag` when given, release there.
// Throws std::runtime_error for a parameter without an area or a failed event.
void clickPanel(Host& host, EffectInstance& fx, int32_t index, int x, int y,
                std::optional<std::pair<int, int>> drag);

}  // namespace fmrhost
