/*
 * Renders and drives the effect's own-control panel through the host's event calls. panelAreas
 * stacks each parameter that draws its own control into a full-width strip, and every other
 * function starts from that list. drawPanel and panelText send DRAW events into a pixel port over
 * one canvas, and panelText also collects the text the control writes into the port.
 * readDiskCachePanel and describeCache turn the Disk Cache control's text into a directory and a
 * note, and clickPanel draws the whole panel port-less before it sends a press, an optional drag
 * and a release.
 */
#include "PanelSession.h"

#include <sys/statvfs.h>

#include <stdexcept>
#include <string>

#include "platform/hostapi/QuickDrawPort.h"

namespace fmrhost {

namespace {

constexpr uint32_t kPanelBackground = 0xFF303030u;
constexpr A_u_long kContextMagic = 0x464D5243;  // the host's panel contexts

// Turns a failed plug-in call into an exception that names the call and the error number.
void check(PF_Err err, const std::string& what) {
    if (err != PF_Err_NONE)
        throw std::runtime_error(what + " failed with error " + std::to_string(err));
}

// Finds by parameter index rather than by position, since parameters without a control of their
// own have no area.
const PanelArea& areaOf(const std::vector<PanelArea>& areas, int32_t index) {
    for (const PanelArea& a : areas)
        if (a.index == index) return a;
    throw std::runtime_error("parameter " + std::to_string(index) + " draws no control of its own");
}

// DRAW for every area into the canvas behind `port` (none: a port-less context).
void drawAreas(Host& host, EffectInstance& fx, const std::vector<PanelArea>& areas,
               FMR_QDPort* port) {
    // All areas share one context, so each DRAW sees the same port and draws at its own frame
    // within it.
    PF_Context context{kContextMagic, PF_Window_EFFECT, port};
    for (const PanelArea& a : areas) {
        PF_EventExtra draw = Host::makeEvent(PF_Event_DRAW, a.index, a.frame);
        draw.contextH = &context;
        check(host.event(fx, draw), "DRAW of parameter " + std::to_string(a.index));
    }
}

// A port over `pixels` (width x height, filled with the panel's grey).
FMR_QDPort portOver(std::vector<uint32_t>& pixels, int width, int height) {
    // The canvas starts as the panel's grey, so whatever no control paints stays grey; assign also
    // resizes a reused vector.
    pixels.assign(size_t(width) * size_t(height), kPanelBackground);
    FMR_QDPort port{};
    port.magic = FMR_QD_PORT_MAGIC;
    port.width = width;
    port.height = height;
    // Four bytes a pixel and no row padding, matching the uint32_t vector it points into.
    port.rowBytes = 4 * width;
    port.pixels = reinterpret_cast<A_u_char*>(pixels.data());
    return port;
}

PF_EventExtra pointerEvent(PF_EventType type, const PanelArea& a, int x, int y) {
    // Turns area-local coordinates into panel coordinates: for an area whose top is 40, a press at
    // (10, 5) arrives at (10, 45).
    return Host::makeEvent(type, a.index, a.frame, A_short(a.frame.left + x),
                           A_short(a.frame.top + y));
}

}  // namespace

std::vector<PanelArea> panelAreas(const Host& host) {
    std::vector<PanelArea> areas;
    int top = 0;
    // Starts at 1, so parameter 0 never gets an area; for controls 20 and 40 high the frames are
    // rows 0..20 and 20..60.
    for (int32_t i = 1; i < host.paramCount(); ++i) {
        const PF_ParamDef& def = host.paramDef(i);
        if (!(def.ui_flags & PF_PUI_CONTROL) || def.ui_height <= 0) continue;
        PanelArea a;
        a.index = i;
        a.frame.top = A_short(top);
        a.frame.left = 0;
        a.frame.bottom = A_short(top + def.ui_height);
        a.frame.right = A_short(kPanelWidth);
        areas.push_back(a);
        top += def.ui_height;
    }
    return areas;
}

RgbaImage drawPanel(Host& host, EffectInstance& fx) {
    const std::vector<PanelArea> areas = panelAreas(host);
    // The last area's bottom is the panel height, because areas are stacked with no gaps.
    const int height = areas.empty() ? 0 : areas.back().frame.bottom;
    if (height <= 0) throw std::runtime_error("the effect has no controls of its own");
    std::vector<uint32_t> pixels;
    FMR_QDPort port = portOver(pixels, kPanelWidth, height);
    drawAreas(host, fx, areas, &port);

    RgbaImage image(kPanelWidth, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < kPanelWidth; ++x) {
            const uint32_t p = pixels[size_t(y) * kPanelWidth + size_t(x)];
            float* out = image.at(x, y);
            // Reads red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7; the
            // background's 0x30 channels become 48/255, about 0.188.
            out[0] = float((p >> 16) & 0xFF) / 255.0f;
            out[1] = float((p >> 8) & 0xFF) / 255.0f;
            out[2] = float(p & 0xFF) / 255.0f;
            out[3] = 1.0f;  // the panel is opaque, whatever a control leaves in its alpha
        }
    }
    return image;
}

std::vector<std::string> panelText(Host& host, EffectInstance& fx, int32_t index, int width) {
    PanelArea area = areaOf(panelAreas(host), index);
    const int height = area.frame.bottom - area.frame.top;
    // Moves the area to the canvas origin and widens it, so the control alone fills a port exactly
    // its size.
    area.frame.top = 0;
    area.frame.bottom = A_short(height);
    area.frame.right = A_short(width);
    std::vector<uint32_t> pixels;
    std::vector<char> text(64 * 1024, '\0');
    FMR_QDPort port = portOver(pixels, width, height);
    port.text = text.data();
    port.textCapacity = A_long(text.size());
    drawAreas(host, fx, {area}, &port);

    std::vector<std::string> lines;
    std::string line;
    // Splits the first textLength characters at each newline; a piece becomes a line only when a
    // newline follows it.
    for (A_long i = 0; i < port.textLength; ++i) {
        if (text[size_t(i)] != '\n') {
            line += text[size_t(i)];
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    return lines;
}

std::string whyFull(const std::string& directory) {
    struct statvfs fs {};
    // Counts as out of inodes only where the file system reports an inode total; a failed statvfs
    // or a zero total falls through to full.
    if (::statvfs(directory.c_str(), &fs) == 0 && fs.f_files > 0 && fs.f_favail == 0)
        return "not writable: its file system has no free inodes";
    return "not writable: its file system is full";
}

DiskCachePanel readDiskCachePanel(Host& host, EffectInstance& fx) {
    DiskCachePanel panel;
    bool pathSeen = false;
    for (const std::string& line : panelText(host, fx, kDiskCacheParam)) {
        // Button captions and the status words are skipped or read as flags; only the first other
        // line is taken as the directory.
        if (line == "New" || line == "Open..." || line == "Save As...") continue;  // buttons
        if (line == "temporary") {
            panel.temporary = true;
        } else if (line == "read-only" || line == "disk full") {
            panel.readOnly = true;
            // Disk full also marks the panel read-only, so callers that test only readOnly still
            // treat the folder as unwritable.
            panel.full = line == "disk full";
        } else if (!pathSeen) {
            panel.directory = line;
            pathSeen = true;
        }
    }
    return panel;
}

std::string describeCache(const DiskCachePanel& panel, const std::string& projectDirectory) {
    std::string text = panel.directory;
    // Temporary wins over full, and full over read-only; a full "/c" with project "/p" reads "/c
    // (not writable: its file system is full; the project keeps /p)".
    std::string notes = panel.temporary  ? "temporary"
                        : panel.full     ? whyFull(panel.directory)
                        : panel.readOnly ? std::string("read-only")
                                         : "";
    if (!projectDirectory.empty() && projectDirectory != panel.directory)
        notes += (notes.empty() ? "" : "; ") + std::string("the project keeps ") + projectDirectory;
    if (!notes.empty()) text += " (" + notes + ")";
    return text;
}

void clickPanel(Host& host, EffectInstance& fx, int32_t index, int x, int y,
                std::optional<std::pair<int, int>> drag) {
    const std::vector<PanelArea> areas = panelAreas(host);
    const PanelArea& area = areaOf(areas, index);
    // Every area is drawn port-less first, so the controls have been drawn once before they get a
    // click.
    drawAreas(host, fx, areas, nullptr);
    PF_EventExtra down = pointerEvent(PF_Event_DO_CLICK, area, x, y);
    check(host.event(fx, down), "click on parameter " + std::to_string(index));
    if (drag) {
        // The release goes where the drag ended, or where the press was when there is no drag.
        x = drag->first;
        y = drag->second;
        PF_EventExtra move = pointerEvent(PF_Event_DRAG, area, x, y);
        check(host.event(fx, move), "drag on parameter " + std::to_string(index));
    }
    PF_EventExtra up = pointerEvent(PF_Event_DRAG, area, x, y);
    // A DRAG event with last_time set marks the end of the press.
    up.u.do_click.last_time = 1;
    check(host.event(fx, up), "release on parameter " + std::to_string(index));
}

}  // namespace fmrhost
