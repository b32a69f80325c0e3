// fmr-host: the stand-in host on the command line.
//
//   fmr-host [options] info
//   fmr-host [options] open PROJECT
//
// options:
//   --plugin PATH        the effect library (default: fumora2d.so beside fmr-host)
//   --answers FILE       dialog answers, one a line: "confirm ok|cancel", "folder PATH|cancel",
//                        "color R G B|cancel" (16-bit components)
//   --confirm ok|cancel  one confirmation answer (repeatable, used in order)
//   --folder PATH|cancel one folder-chooser answer (repeatable, used in order)
//   --color "R G B"|cancel one colour-picker answer (repeatable, used in order)
//   --strict             exit with status 3 when the effect misused the host
//   --escape-after N     the person at the screen presses Escape in the next window
//                        the effect opens, once it has shown N frames (repeatable,
//                        one window each, in order)
//   --close-after N      the same with the window's close box
//   --preview DIR        save every frame the effect's windows show as a PNG in DIR
// Dialogs with no answer left are cancelled. Alerts are printed to standard error.
// Windows with no action left are never closed by the person.

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Host.h"
#include "HostInfo.h"
#include "PluginLibrary.h"
#include "ProjectSession.h"

namespace {

using fmrhost::Host;

struct Options {
  std::string plugin;
  bool strict = false;
  std::vector<std::string> args;
};

void usage(std::ostream& out) {
  out << "usage: fmr-host [--plugin PATH] [--answers FILE] [--confirm ok|cancel]... [--folder PATH|cancel]...\n"
         "                [--escape-after N]... [--close-after N]... [--preview DIR] [--color \"R G B\"|cancel]...\n"
         "                [--strict] COMMAND\n"
         "commands:\n"
         "  info    load the effect, print its version, flags, about text and parameters\n"
         "  open PROJECT\n"
         "          open the project file (a new one from the built-in scene when it does not\n"
         "          exist), print each instance's cache directory, save the project\n";
}

int commandInfo(Host& host, const Options&) {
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

// Opens the project, prints "cache: DIRECTORY" for each instance and saves it again
// with the instances' flattened sequence data. Set-down follows in main.
int commandOpen(Host& host, const Options& options) {
  if (options.args.size() != 2) {
    std::cerr << "fmr-host: open needs one project file\n";
    return 2;
  }
  const std::vector<fmrhost::EffectInstance*> instances = fmrhost::openProject(host, options.args[1]);
  const std::vector<std::vector<uint8_t>> flats = fmrhost::saveProject(host, instances);
  for (const std::vector<uint8_t>& flat : flats) {
    const std::optional<std::string> cache = fmrhost::flatSequenceCachePath(flat);
    std::cout << "cache: " << cache.value_or(std::string()) << '\n';
  }
  return 0;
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
    throw std::runtime_error("not a frame count: \"" + text + "\"");
  return int32_t(n);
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

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<int(Host&, const Options&)>> commands = {
      {"info", commandInfo},
      {"open", commandOpen},
  };
  Options options;
  Host host;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&](const char* what) -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(std::string(what) + " needs a value");
        return argv[++i];
      };
      if (a == "--plugin") {
        options.plugin = value("--plugin");
      } else if (a == "--answers") {
        host.dialogs().loadScriptFile(value("--answers"));
      } else if (a == "--confirm") {
        host.dialogs().addScriptLine("confirm " + value("--confirm"));
      } else if (a == "--folder") {
        host.dialogs().addScriptLine("folder " + value("--folder"));
      } else if (a == "--escape-after") {
        host.windows().escapeAfter(frameCount(value("--escape-after")));
      } else if (a == "--close-after") {
        host.windows().closeAfter(frameCount(value("--close-after")));
      } else if (a == "--preview") {
        host.windows().setPreviewDirectory(value("--preview"));
      } else if (a == "--color") {
        host.dialogs().addScriptLine("color " + value("--color"));
      } else if (a == "--strict") {
        options.strict = true;
      } else if (a == "-h" || a == "--help") {
        usage(std::cout);
        return 0;
      } else if (!a.empty() && a[0] == '-' && options.args.empty()) {
        throw std::runtime_error("unknown option " + a);
      } else {
        options.args.push_back(a);
      }
    }
    if (options.args.empty()) {
      usage(std::cerr);
      return 2;
    }
    auto command = commands.find(options.args[0]);
    if (command == commands.end()) {
      std::cerr << "fmr-host: unknown command " << options.args[0] << '\n';
      usage(std::cerr);
      return 2;
    }
    host.loadPlugin(options.plugin.empty() ? fmrhost::PluginLibrary::besideExecutable() : options.plugin);
    int status = command->second(host, options);
    host.shutdown();
    if (report(host) && options.strict && status == 0) status = 3;
    return status;
  } catch (const std::exception& e) {
    std::cerr << "fmr-host: " << e.what() << '\n';
    return 1;
  }
}
