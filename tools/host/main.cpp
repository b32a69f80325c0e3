// fmr-host: the stand-in host on the command line.
//
//   fmr-host [options] info
//   fmr-host [options] open PROJECT
//   fmr-host [options] simulate PROJECT [--cache DIR]
//   fmr-host [options] panel PROJECT --out PNG
//   fmr-host [options] click PROJECT PARAM X Y [--drag X2 Y2]
//   fmr-host [options] render [PROJECT] [--out DIR] [--frames A:B] [--depth 8|16|32]
//
// options:
//   --plugin PATH        the effect library (default: fumora2d.so beside fmr-host)
//   --answers FILE       dialog answers, one a line: "confirm ok|cancel", "folder PATH|cancel",
//                        "color R G B|cancel" (16-bit components)
//   --confirm ok|cancel  one confirmation answer (repeatable, used in order)
//   --folder PATH|cancel one folder-chooser answer (repeatable, used in order)
//   --color "R G B"|cancel one colour-picker answer (repeatable, used in order)
//   --strict             report what the effect did wrong as the host saw it (a bad call,
//                        a parameter the effect does not have, a leaked handle) with exit
//                        status 3 when the command itself succeeded
//   --escape-after N     the person at the screen presses Escape in the next window
//                        the effect opens, once it has shown N frames (repeatable,
//                        one window each, in order)
//   --close-after N      the same with the window's close box
//   --preview DIR        save every frame the effect's windows show as a PNG in DIR
//   -h, --help           print the usage and exit
// Options may come before or after the command; an option that neither fmr-host nor
// the command takes is an error. simulate and render need a project file that exists;
// open, panel and click make a new one when there is none. Dialogs with no answer left
// are cancelled. Alerts are printed to standard error. Windows with no action left are
// never closed by the person. Ctrl-C (SIGINT), SIGTERM or SIGHUP stops a command as
// Escape stops a run; a second one ends it at once (the same signal again within a
// second is the same request: `timeout` sends SIGTERM to the process and its group).
// A reader that goes away (SIGPIPE) ends nothing: the command goes on and says so.
//
// exit status: 0 done; 1 the command failed (a missing or unreadable project, a frame
// not written or not stored, an alert that ended a run or said the command's work
// failed, a project that needed saving and could not be, standard output that took
// not every line for another reason than a reader that went away: `> /dev/full`);
// 2 a usage error (an unknown
// command or option, an option the command does not take, a value it cannot use);
// 3 with --strict, the command succeeded but the effect misused the host; 128 + the
// signal's number when a signal stopped it (130 for Ctrl-C, 143 SIGTERM, 129 SIGHUP).

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "EffectAlerts.h"
#include "Host.h"
#include "HostInfo.h"
#include "PanelSession.h"
#include "PluginLibrary.h"
#include "PngIO.h"
#include "ProjectSession.h"
#include "RenderSequence.h"
#include "RunStatusLines.h"
#include "Simulate.h"
#include "StandardOutput.h"
#include "StopSignals.h"

namespace {

using fmrhost::Host;

// A command line the command cannot follow: exit status 2, as every usage error.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
constexpr int kUsageError = 2;

struct Options {
    std::string plugin;
    bool strict = false;
    std::optional<std::string> cache;
    std::vector<std::string> args;
};

void usage(std::ostream& out) {
    out << "usage: fmr-host [--plugin PATH] [--answers FILE] [--confirm ok|cancel]... [--folder "
           "PATH|cancel]...\n"
           "                [--escape-after N]... [--close-after N]... [--preview DIR] [--color "
           "\"R G B\"|cancel]...\n"
           "                [--strict] [-h|--help] COMMAND\n"
           "options may also follow the command; an option fmr-host or the command does not\n"
           "take is an error. --answers FILE: one answer a line, used in order:\n"
           "  confirm ok|cancel, folder PATH|cancel, color R G B|cancel (16-bit components)\n"
           "--escape-after N, --close-after N: Escape or the close box in the next window the\n"
           "  effect opens, once it has shown N frames; --preview DIR: its frames as PNGs\n"
           "--strict: report what the effect did wrong as the host saw it (a bad call, a\n"
           "  parameter it does not have, a leaked handle), exit status 3 when there was any\n"
           "commands:\n"
           "  info    load the effect, print its version, flags, about text and parameters\n"
           "  open PROJECT\n"
           "          open the project file (a new one from the built-in scene when it does not\n"
           "          exist), print each instance's cache directory, save the project (saying\n"
           "          \"created folder DIR\" when its folder has to be made)\n"
           "  simulate PROJECT [--cache DIR]\n"
           "          open the project, move the first effect's cache into DIR (as \"Save "
           "As...\";\n"
           "          the folders above it are made; exit status 1 when it cannot go there),\n"
           "          print it, run the simulation from the panel's \"update\" with a line per\n"
           "          finished frame and a summary, save the project\n"
           "  panel PROJECT --out PNG\n"
           "          draw the first instance's effect panel (every control of its own) into PNG,\n"
           "          save the project\n"
           "  click PROJECT PARAM X Y [--drag X2 Y2]\n"
           "          press at (X, Y) of parameter PARAM's control, optionally drag, release, "
           "then\n"
           "          save the project (the update and restart buttons start a run, told a\n"
           "          line per finished frame as simulate tells it)\n"
           "  render [PROJECT] [--out DIR] [--frames A:B] [--depth 8|16|32]\n"
           "          render frames A to B (default: every frame of the layer) of the project "
           "(none:\n"
           "          the built-in fire) as the render queue does, simulating what the cache does\n"
           "          not hold, into DIR (default fumora-render) as PNG (8, 16 bits) or EXR (32)\n"
           "simulate and render need a project file that exists; open, panel and click make\n"
           "a new one when there is none.\n"
           "exit status: 0 done; 1 the command failed (a missing or unreadable project, a\n"
           "  frame not written or not stored, an alert that said the work failed, a project\n"
           "  that could not be saved, standard output that could not be written, as on a\n"
           "  full disk, but not one whose reader went away); 2 a usage error\n"
           "  (an unknown command or option, an option the command does not take, a value it\n"
           "  cannot use, a --frames range that starts past the layer's end); 3 with\n"
           "  --strict, the command succeeded but the effect misused the host; 128 + the\n"
           "  signal's number when SIGINT, SIGTERM or SIGHUP stopped it (130 for Ctrl-C)\n"
           "Ctrl-C, SIGTERM or SIGHUP stops a command as Escape stops a run and saves the\n"
           "project; another one a moment later ends it at once.\n";
}

int commandInfo(Host& host, const Options& options) {
    if (options.args.size() != 1)
        throw UsageError("info takes no arguments, not \"" + options.args[1] + "\"");
    PF_Err err = host.globalSetup();
    if (err) {
        std::cerr << "fmr-host: global set-up failed with error " << err << '\n';
        return 1;
    }
    std::string about;
    err = host.about(&about);
    if (err) {
        std::cerr << "fmr-host: ABOUT failed with error " << err << '\n';
        return 1;
    }
    err = host.paramsSetup();
    if (err) {
        std::cerr << "fmr-host: parameter set-up failed with error " << err << '\n';
        return 1;
    }
    fmrhost::printInfo(host, about, std::cout);
    return 0;
}

// Opens the project, prints "cache: DIRECTORY" for each instance (the directory in
// use, "(temporary)" or "(read-only)", and the project's own when another stands in
// for it) and saves it again with the instances' flattened sequence data. Set-down
// follows in main.
int commandOpen(Host& host, const Options& options) {
    if (options.args.size() != 2) {
        std::cerr << "fmr-host: open needs one project file\n";
        return kUsageError;
    }
    const std::vector<fmrhost::EffectInstance*> instances =
        fmrhost::openProject(host, options.args[1], fmrhost::MissingProject::StartNew);
    // The directory each instance uses, as its panel shows it, before the save lets
    // the instances go; then the one the saved project keeps.
    std::vector<fmrhost::DiskCachePanel> panels;
    for (fmrhost::EffectInstance* fx : instances)
        panels.push_back(fmrhost::readDiskCachePanel(host, *fx));
    const fmrhost::ProjectSave saved = fmrhost::saveProjectToTellAfter(host, instances, &std::cout);
    for (size_t i = 0; i < saved.flats.size() && i < panels.size(); ++i) {
        const std::optional<std::string> kept = fmrhost::flatSequenceCachePath(saved.flats[i]);
        std::cout << "cache: " << fmrhost::describeCache(panels[i], kept.value_or(std::string()))
                  << std::endl;
    }
    return fmrhost::tellNotSaved(saved, 0, std::cerr);
}

// A frame count of a window action: a whole number, 0 or more.
int32_t frameCount(const std::string& text) {
    size_t used = 0;
    long n = -1;
    try {
        n = std::stol(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || n < 0 || n > INT32_MAX)
        throw UsageError("not a frame count: \"" + text + "\"");
    return int32_t(n);
}

// Runs the first effect's simulation; see Simulate.h.
int commandSimulate(Host& host, const Options& options) {
    if (options.args.size() != 2) {
        std::cerr << "fmr-host: simulate needs one project file\n";
        return kUsageError;
    }
    return fmrhost::simulateProject(host, options.args[1], options.cache, std::cout, std::cerr);
}

// The number in `text`, or a usage error naming `what`.
int intArgument(const std::string& text, const char* what) {
    try {
        size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
    throw UsageError(std::string(what) + " must be a whole number, not \"" + text + "\"");
}

// The first effect instance of the project at `path` (a new project when there is none,
// as `open` makes).
fmrhost::EffectInstance& firstInstance(Host& host, const std::string& path) {
    const std::vector<fmrhost::EffectInstance*> instances =
        fmrhost::openProject(host, path, fmrhost::MissingProject::StartNew);
    if (instances.empty()) throw std::runtime_error("the project " + path + " holds no effect");
    return *instances.front();
}

// Draws the panel of the project's first instance into a PNG, then saves the project
// (so that its cache directory stays, as after open).
int commandPanel(Host& host, const Options& options) {
    if (options.args.size() != 4 || options.args[2] != "--out") {
        std::cerr << "fmr-host: panel needs a project file and --out PNG\n";
        return kUsageError;
    }
    fmrhost::EffectInstance& fx = firstInstance(host, options.args[1]);
    fmrhost::writePng(options.args[3], fmrhost::drawPanel(host, fx));
    const fmrhost::ProjectSave saved =
        fmrhost::saveProjectToTellAfter(host, host.instances(), &std::cout);
    return fmrhost::tellNotSaved(saved, 0, std::cerr);
}

// Clicks a control of the project's first instance, then saves the project; the status
// line of every frame a run it starts finishes is printed as simulate prints it.
int commandClick(Host& host, const Options& options) {
    const std::vector<std::string>& a = options.args;
    const bool drag = a.size() == 8 && a[5] == "--drag";
    if (a.size() != 5 && !drag) {
        std::cerr
            << "fmr-host: click needs a project file, a parameter index, X and Y [--drag X2 Y2]\n";
        return kUsageError;
    }
    const int index = intArgument(a[2], "PARAM");
    const int x = intArgument(a[3], "X");
    const int y = intArgument(a[4], "Y");
    std::optional<std::pair<int, int>> to;
    if (drag) to = std::pair{intArgument(a[6], "X2"), intArgument(a[7], "Y2")};
    fmrhost::EffectInstance& fx = firstInstance(host, a[1]);
    std::vector<fmrhost::EffectInstance*> instances = host.instances();
    const size_t alertsBefore = fmrhost::alertsShown(host.dialogs());
    {
        // A run the click starts ("update", "restart") is told as simulate tells it.
        const fmrhost::RunStatusLines lines(host.windows(), std::cout);
        fmrhost::clickPanel(host, fx, index, x, y, to);
    }
    const fmrhost::ProjectSave saved = fmrhost::saveProjectToTellAfter(host, instances, &std::cout);
    // What the click asked for failed when the effect said so ("Save As..." onto a disk
    // too small, a run whose frames cannot be stored or marked): the same status as
    // simulate gives the same failure. A project not saved is told after it.
    const std::vector<std::string> failures =
        fmrhost::failureAlertsSince(host.dialogs(), alertsBefore);
    if (!failures.empty())
        std::cerr << "fmr-host: the click failed (" << fmrhost::firstLine(failures.back()) << ")\n";
    return fmrhost::tellNotSaved(saved, failures.empty() ? 0 : 1, std::cerr);
}

// A word that asks for an option: a dash and more, but not a negative number (a
// click may lie left of or above the panel).
bool looksLikeOption(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return false;
    const char c = word[1];
    return !(std::isdigit(static_cast<unsigned char>(c)) || c == '.');
}

// The options commands take of their own, with the words each one's value takes.
// Before or after the command word, an option the command does not take is an error.
struct CommandOption {
    const char* command;
    const char* option;
    int values;
};
constexpr CommandOption kCommandOptions[] = {
    {"simulate", "--cache", 1}, {"panel", "--out", 1},     {"click", "--drag", 2},
    {"render", "--out", 1},     {"render", "--frames", 1}, {"render", "--depth", 1},
};

bool commandTakes(const std::string& command, const std::string& option) {
    for (const CommandOption& o : kCommandOptions)
        if (command == o.command && option == o.option) return true;
    return false;
}

// The words the value of an option that some command takes has; 0 when none takes it.
int valuesOfCommandOption(const std::string& option) {
    for (const CommandOption& o : kCommandOptions)
        if (option == o.option) return o.values;
    return 0;
}

// Renders a project's frames into an image sequence; see RenderSequence.h.
int commandRender(Host& host, const Options& options) {
    fmrhost::RenderSequenceOptions render;
    std::string project;
    const std::vector<std::string>& a = options.args;
    for (size_t i = 1; i < a.size(); ++i) {
        const bool hasValue = i + 1 < a.size();
        if (a[i] == "--out" && hasValue) {
            render.outputDirectory = a[++i];
        } else if (a[i] == "--frames" && hasValue) {
            if (!fmrhost::parseFrameRange(a[++i], &render.first, &render.last))
                throw UsageError("--frames takes A:B, two frame numbers with A <= B, not \"" +
                                 a[i] + "\"");
        } else if (a[i] == "--depth" && hasValue) {
            render.depth = intArgument(a[++i], "--depth");
        } else if (!hasValue && (a[i] == "--out" || a[i] == "--frames" || a[i] == "--depth")) {
            throw UsageError(a[i] + " needs a value");
        } else if (!a[i].empty() && a[i][0] != '-' && project.empty()) {
            project = a[i];
        } else {
            std::cerr << "fmr-host: render takes [PROJECT] [--out DIR] [--frames A:B] [--depth "
                         "8|16|32], not \""
                      << a[i] << "\"\n";
            return kUsageError;
        }
    }
    render.progressInPlace = ::isatty(STDOUT_FILENO) == 1;
    return fmrhost::renderSequence(host, project, render, std::cout, std::cerr);
}

// Reports what the effect did wrong; true when there was something.
bool report(Host& host) {
    bool any = false;
    for (const std::string& p : host.problems()) {
        std::cerr << "fmr-host: problem: " << p << '\n';
        any = true;
    }
    for (const std::string& l : host.leakReport()) {
        std::cerr << "fmr-host: " << l << '\n';
        any = true;
    }
    return any;
}

int runCommand(int argc, char** argv) {
    const std::map<std::string, std::function<int(Host&, const Options&)>> commands = {
        {"info", commandInfo},   {"open", commandOpen},   {"simulate", commandSimulate},
        {"panel", commandPanel}, {"click", commandClick}, {"render", commandRender},
    };
    Options options;
    std::vector<std::string> early;  // command options given before the command word
    Host host;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            auto value = [&](const char* what) -> std::string {
                if (i + 1 >= argc) throw UsageError(std::string(what) + " needs a value");
                return argv[++i];
            };
            // An answer on the command line that is no answer is a usage error.
            auto answer = [&](const std::string& kind, const std::string& text) {
                try {
                    host.dialogs().addScriptLine(kind + " " + text);
                } catch (const std::runtime_error& e) {
                    throw UsageError(e.what());
                }
            };
            if (a == "--plugin") {
                options.plugin = value("--plugin");
            } else if (a == "--answers") {
                // An answers file that holds no answers is as wrong as such an answer
                // given on the command line.
                try {
                    host.dialogs().loadScriptFile(value("--answers"));
                } catch (const std::runtime_error& e) {
                    throw UsageError(e.what());
                }
            } else if (a == "--confirm") {
                answer("confirm", value("--confirm"));
            } else if (a == "--folder") {
                answer("folder", value("--folder"));
            } else if (a == "--escape-after") {
                host.windows().escapeAfter(frameCount(value("--escape-after")));
            } else if (a == "--close-after") {
                host.windows().closeAfter(frameCount(value("--close-after")));
            } else if (a == "--preview") {
                host.windows().setPreviewDirectory(value("--preview"));
            } else if (a == "--color") {
                answer("color", value("--color"));
            } else if (a == "--cache") {
                options.cache = value("--cache");
            } else if (a == "--strict") {
                options.strict = true;
            } else if (a == "-h" || a == "--help") {
                usage(std::cout);
                return 0;
            } else if (looksLikeOption(a) && options.args.empty() && valuesOfCommandOption(a)) {
                // A command's option before the command word: it goes after the command's
                // own words, where the command reads it, once the command is known.
                early.push_back(a);
                for (int v = valuesOfCommandOption(a); v > 0; --v)
                    early.push_back(value(a.c_str()));
            } else if (looksLikeOption(a) &&
                       (options.args.empty() || !commandTakes(options.args[0], a))) {
                throw UsageError(options.args.empty() ? "unknown option " + a
                                                      : options.args[0] + " does not take " + a);
            } else {
                options.args.push_back(a);
            }
        }
        if (options.args.empty()) {
            usage(std::cerr);
            return kUsageError;
        }
        auto command = commands.find(options.args[0]);
        if (command == commands.end()) {
            std::cerr << "fmr-host: unknown command " << options.args[0] << '\n';
            usage(std::cerr);
            return kUsageError;
        }
        for (size_t e = 0; e < early.size(); e += 1 + size_t(valuesOfCommandOption(early[e])))
            if (!commandTakes(options.args[0], early[e]))
                throw UsageError(options.args[0] + " does not take " + early[e]);
        options.args.insert(options.args.end(), early.begin(), early.end());
        if (options.cache && !commandTakes(options.args[0], "--cache"))
            throw UsageError(options.args[0] + " does not take --cache");
        fmrhost::installStopSignals();
        host.loadPlugin(options.plugin.empty() ? fmrhost::PluginLibrary::besideExecutable()
                                               : options.plugin);
        int status = command->second(host, options);
        host.shutdown();
        // simulate and render say what a signal stopped; any other command it stopped
        // (a run that click started) says it here.
        if (const int signal = fmrhost::stopSignal(); signal != 0 && status == 0) {
            std::cerr << "fmr-host: stopped by " << fmrhost::stopSignalName(signal) << '\n';
            status = fmrhost::stoppedExitStatus(signal);
        }
        if (report(host) && options.strict && status == 0) status = 3;
        return status;
    } catch (const UsageError& e) {
        std::cerr << "fmr-host: " << e.what() << '\n';
        return kUsageError;
    } catch (const std::exception& e) {
        std::cerr << "fmr-host: " << e.what() << '\n';
        return 1;
    }
}

// Standard input, output and error are open from here on: one the caller closed
// (`fmr-host render >&-`) is given /dev/null (an open takes the lowest free number), so
// that no file the command opens (the log, a frame being written) takes its number and
// with it the command's lines. True when standard output was one of them.
bool keepStandardStreamsOpen() {
    bool outputClosed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            ::open("/dev/null", O_RDWR);
            outputClosed = outputClosed || fd == STDOUT_FILENO;
        }
    return outputClosed;
}

}  // namespace

int main(int argc, char** argv) {
    fmrhost::installStandardOutput(keepStandardStreamsOpen());
    int status = runCommand(argc, argv);
    if (fmrhost::tellLostOutput() && (status == 0 || status == 3)) status = 1;
    return status;
}
