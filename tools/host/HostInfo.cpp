/*
 * Turns what an effect reports to a Host into text: hex words with named flag bits, a decoded
 * version, parameter type names, and a fixed-width table of every parameter with a value column
 * that depends on its type. printInfo writes the header lines first: plug-in path, version, both
 * out-flag words, the indented about text, both parameter counts, and the custom UI event mask
 * when one was registered. It then calls printParamTable and closes with a legend for the flag
 * letters. The helpers keep no state. Each call reads the Host only through its const accessors
 * and writes to the stream it is given.
 */
#include "HostInfo.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <utility>

namespace fmrhost {

namespace {

// The result is always eight upper-case, zero-padded digits after "0x", so 0x2A gives
// "0x0000002A". These ten characters and the terminator fit the 16-byte buffer.
std::string hex(uint32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", v);
    return buffer;
}

// The text starts with the whole word in hex and adds the name of each entry that has any of its
// bits set. Bits that no entry names are appended as one " +hex" group. For example, flags 0x5
// with entries {0x1,"A"} and {0x2,"B"} give "0x00000005 A +0x00000004". Zero gives the bare hex.
std::string joinFlags(uint32_t flags, const std::pair<uint32_t, const char*>* names, size_t count) {
    std::string text = hex(flags);
    uint32_t rest = flags;
    for (size_t i = 0; i < count; ++i)
        if (flags & names[i].first) {
            text += ' ';
            text += names[i].second;
            rest &= ~names[i].first;
        }
    if (rest) text += " +" + hex(rest);
    return text;
}

// Shortest decimal text that reads back as the same float.
std::string floatText(double v) {
    char buffer[64];
    // The value is narrowed to float before conversion, so the shortest text round-trips to the
    // float, not the original double. to_chars writes no terminator, so result.ptr marks where the
    // text ends.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, float(v));
    return std::string(buffer, result.ptr);
}

// The letters always come out in the order T, C, S. A parameter with none of these flags prints
// "-", so the column is never blank and matches the legend printInfo writes.
std::string flagsText(PF_ParamFlags f) {
    std::string s;
    if (f & PF_ParamFlag_CANNOT_TIME_VARY) s += 'T';
    if (f & PF_ParamFlag_COLLAPSE_TWIRLY) s += 'C';
    if (f & PF_ParamFlag_SUPERVISE) s += 'S';
    return s.empty() ? "-" : s;
}

}  // namespace

std::string describeOutFlags(PF_OutFlags flags) {
    // The order of this table is the order in which the names appear in the output.
    static const std::pair<uint32_t, const char*> names[] = {
        {PF_OutFlag_WIDE_TIME_INPUT, "WIDE_TIME_INPUT"},
        {PF_OutFlag_NON_PARAM_VARY, "NON_PARAM_VARY"},
        {PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING, "SEQUENCE_DATA_NEEDS_FLATTENING"},
        {PF_OutFlag_CUSTOM_UI, "CUSTOM_UI"},
        {PF_OutFlag_FORCE_RERENDER, "FORCE_RERENDER"},
        {PF_OutFlag_DEEP_COLOR_AWARE, "DEEP_COLOR_AWARE"},
        {PF_OutFlag_SEND_UPDATE_PARAMS_UI, "SEND_UPDATE_PARAMS_UI"},
    };
    // The entry count comes from the array itself, so adding a name needs no other change.
    return joinFlags(uint32_t(flags), names, sizeof names / sizeof names[0]);
}

std::string describeOutFlags2(PF_OutFlags2 flags) {
    static const std::pair<uint32_t, const char*> names[] = {
        {PF_OutFlag2_SUPPORTS_SMART_RENDER, "SUPPORTS_SMART_RENDER"},
        {PF_OutFlag2_FLOAT_COLOR_AWARE, "FLOAT_COLOR_AWARE"},
    };
    return joinFlags(uint32_t(flags), names, sizeof names / sizeof names[0]);
}

std::string describeVersion(A_u_long v) {
    // The version's stage field is used directly as an index into these four names.
    static const char* const stages[] = {"develop", "alpha", "beta", "release"};
    std::ostringstream s;
    // The raw packed word is printed in hex after the decoded fields, so each field can be checked
    // against it.
    s << PF_VERSION_MAJOR(v) << '.' << PF_VERSION_MINOR(v) << '.' << PF_VERSION_BUGFIX(v) << ' '
      << stages[PF_VERSION_STAGE(v)] << " build " << PF_VERSION_BUILD(v) << " (" << hex(v) << ')';
    return s.str();
}

// The named cases are the same seven types that add_param accepts. Any other value prints as "type
// N".
std::string paramTypeName(PF_ParamType type) {
    switch (type) {
        case PF_Param_LAYER:
            return "layer";
        case PF_Param_CHECKBOX:
            return "checkbox";
        case PF_Param_POPUP:
            return "popup";
        case PF_Param_FLOAT_SLIDER:
            return "float";
        case PF_Param_ARBITRARY_DATA:
            return "arbitrary";
        case PF_Param_GROUP_START:
            return "group";
        case PF_Param_GROUP_END:
            return "end";
        default:
            return "type " + std::to_string(type);
    }
}

void printParamTable(const Host& host, std::ostream& out) {
    // snprintf cuts a row that would pass 512 bytes (a long popup item list, for example) rather
    // than write past the buffer.
    char line[512];
    // The header uses the same widths as the row format below, so the columns line up.
    std::snprintf(line, sizeof line, "%4s %4s  %-9s  %-28s %-5s %-4s %-9s  %s\n", "idx", "id",
                  "type", "name", "flags", "ui", "ui size", "value");
    out << line;
    // Rows show the stored parameter definitions (defaults), not any instance's current values.
    for (int32_t i = 0; i < host.paramCount(); ++i) {
        const PF_ParamDef& d = host.paramDef(i);
        std::string value;
        switch (d.param_type) {
            case PF_Param_FLOAT_SLIDER:
                value = floatText(d.u.fs_d.value) + " [" + floatText(d.u.fs_d.valid_min) + ", " +
                        floatText(d.u.fs_d.valid_max) + "] precision " +
                        std::to_string(d.u.fs_d.precision);
                break;
            case PF_Param_POPUP:
                // The popup items come from the host's own copy of the text, taken when the
                // parameter was added.
                value = std::to_string(d.u.pd.value) + " of \"" + host.popupItems(i) + "\"";
                break;
            case PF_Param_CHECKBOX:
                value = d.u.bd.value ? "on" : "off";
                break;
            case PF_Param_ARBITRARY_DATA:
                value = std::string(d.u.arb_d.dephault ? "default handle" : "no default") +
                        ", refcon " + std::to_string(d.u.arb_d.refconPV);
                break;
            case PF_Param_LAYER:
                // Index 0 is the effect's input. Every other layer parameter prints "none",
                // because definitions hold no chosen layer.
                value = i == 0 ? "(input)" : "none";
                break;
            default:
                break;
        }
        // The input layer has no id of its own, so "-" is printed in its place.
        const std::string id = i == 0 ? std::string("-") : std::to_string(d.uu.id);
        char ui[16] = "-";
        // UI flags are shown only when nonzero; the column otherwise keeps its "-".
        if (d.ui_flags) std::snprintf(ui, sizeof ui, "0x%02X", unsigned(d.ui_flags));
        char size[24] = "-";
        // The size is shown when either dimension is nonzero, so 0x40 still prints.
        if (d.ui_width || d.ui_height)
            std::snprintf(size, sizeof size, "%dx%d", d.ui_width, d.ui_height);
        // d.name can be printed with %s because add_param stores the name terminated at its
        // maximum length.
        std::snprintf(line, sizeof line, "%4d %4s  %-9s  %-28s %-5s %-4s %-9s  %s\n", i, id.c_str(),
                      paramTypeName(d.param_type).c_str(), d.name, flagsText(d.flags).c_str(), ui,
                      size, value.c_str());
        out << line;
    }
}

void printInfo(const Host& host, const std::string& about, std::ostream& out) {
    out << "plug-in: " << host.pluginPath() << '\n';
    out << "version: " << describeVersion(host.pluginVersion()) << '\n';
    out << "out_flags: " << describeOutFlags(host.outFlags()) << '\n';
    out << "out_flags2: " << describeOutFlags2(host.outFlags2()) << '\n';
    out << "about:\n  ";
    // Each CR or LF starts a new indented line, so a CRLF pair also leaves an empty line: "A\r\nB"
    // prints "A", a blank line, then "B".
    for (char c : about) {
        if (c == '\r' || c == '\n')
            out << "\n  ";
        else
            out << c;
    }
    out << '\n';
    // Both counts are printed side by side so that a difference between them is visible.
    out << "parameters: " << host.paramCount() << " (declared " << host.declaredParamCount()
        << ")\n";
    // Without registration the customUI fields hold nothing meaningful, so this line is skipped.
    if (host.customUIRegistered())
        out << "custom UI: events " << hex(uint32_t(host.customUI().events)) << '\n';
    printParamTable(host, out);
    // The legend follows the table and explains its flag letters and ui column.
    out << "flags: T cannot vary over time, C collapsed twirly, S supervised (changes reach the "
           "effect), "
           "- none; ui: the parameter's UI flags\n";
}

}  // namespace fmrhost
