/*
 * Turns the arguments after the program name into a PythonCommand in one pass from left to right.
 * Options are read first, singly or in clusters, and the index left by that loop marks where the
 * rest of the line begins. -c and -m stop the pass at once; otherwise the first leftover argument
 * decides between a script, standard input and an interactive run. A usage error returns straight
 * away, while help and version wait until the options have been read, so a bad option read after
 * -h still wins.
 */
#include "host/command_line.h"

#include <cstring>

namespace {

// Options that take a value, from the rest of their argument or the next one.
const char kValueOptions[] = "cmWX";
// Options without one.
const char kPlainOptions[] = "bBdEhiIOPqRsStuvVx?";

const char* const kHelpOptions[] = {"--help", "--help-env", "--help-xoptions", "--help-all"};

// Takes the command by value, so options read before the error stay set in the result.
PythonCommand usage_error(PythonCommand command, const std::string& message) {
  command.kind = PythonCommand::Kind::kUsageError;
  command.target = message;
  command.argv.clear();
  return command;
}

// Applies one option letter that takes no value.
void apply_plain(PythonCommand& command, char letter) {
  switch (letter) {
    case 'b': ++command.bytes_warning; break;
    case 'B': command.dont_write_bytecode = true; break;
    case 'd': ++command.debug; break;
    case 'E': command.ignore_environment = true; break;
    case 'i': ++command.inspect; break;
    case 'I':
      command.isolated = command.ignore_environment = command.no_user_site = true;
      command.safe_path = true;
      break;
    case 'O': ++command.optimize; break;
    case 'P': command.safe_path = true; break;
    case 'q': ++command.quiet; break;
    case 's': command.no_user_site = true; break;
    case 'S': command.no_site = true; break;
    case 'u': command.unbuffered = true; break;
    case 'v': ++command.verbose; break;
    case 'V': ++command.version_level; break;
    case 'x': command.skip_first_line = true; break;
    // -h and -? land here too: the caller has already noted them in `help`.
    default: break;  // -R (always on) and -t (long gone) change nothing
  }
}

bool is_help(const std::string& arg) {
  for (const char* help : kHelpOptions) {
    if (arg == help) return true;
  }
  return false;
}

}  // namespace

PythonCommand parse_python_command(const std::vector<std::string>& args) {
  using Kind = PythonCommand::Kind;
  PythonCommand command;
  // Checked before the option loop, which would refuse it; argv keeps the whole line, the switch
  // included.
  if (!args.empty() && args[0] == "--multiprocessing-fork") {
    command.kind = Kind::kMultiprocessingFork;
    command.argv.assign(args.begin(), args.end());
    return command;
  }
  size_t i = 0;
  bool help = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" and file names end the options
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg[1] == '-') {
      if (is_help(arg)) {
        help = true;
      } else if (arg == "--version") {
        ++command.version_level;
      } else if (arg == "--check-hash-based-pycs") {
        // Steps over the mode as well, so that it is not taken for a script name.
        if (++i == args.size()) {
          return usage_error(command, "Argument expected for the --check-hash-based-pycs options");
        }
        const std::string& mode = args[i];
        if (mode != "default" && mode != "always" && mode != "never") {
          return usage_error(command, "--check-hash-based-pycs must be one of 'default', "
                                      "'always', or 'never'");
        }
      } else {
        return usage_error(command, "unknown option " + arg);
      }
      continue;
    }
    for (size_t j = 1; j < arg.size(); ++j) {
      const char letter = arg[j];
      if (letter == 'J') return usage_error(command, "-J is reserved for Jython");
      if (std::strchr(kPlainOptions, letter) != nullptr) {
        if (letter == 'h' || letter == '?') help = true;
        apply_plain(command, letter);
        continue;
      }
      if (std::strchr(kValueOptions, letter) == nullptr) {
        return usage_error(command, std::string("Unknown option: -") + letter);
      }
      // In -Bmjson.tool, B is applied and m takes json.tool; in -ISc pass the rest is empty, so c
      // takes the next argument, even one that begins with a dash.
      std::string value = arg.substr(j + 1);
      if (value.empty()) {
        if (i + 1 == args.size()) {
          return usage_error(command,
                             std::string("Argument expected for the -") + letter + " option");
        }
        value = args[++i];
      }
      if (letter == 'W') {
        command.warn_options.push_back(value);
      } else if (letter == 'X') {
        command.x_options.push_back(value);
      } else {
        // -c and -m end the options; what follows is the code's or module's.
        command.kind = letter == 'c' ? Kind::kCommand : Kind::kModule;
        command.target = value;
        command.argv.push_back(letter == 'c' ? "-c" : "-m");
        // `i` is at the argument that held the value, so for -c CODE a b the copy starts at a.
        command.argv.insert(command.argv.end(), args.begin() + i + 1, args.end());
        break;
      }
      break;
    }
    // The breaks above left only the letter loop; without this one, a module's own -v would be
    // read as an option.
    if (command.kind == Kind::kCommand || command.kind == Kind::kModule) break;
  }
  // Both end the run before anything would run, whatever follows them.
  if (help || command.version_level > 0) {
    // Help wins over version when both were given.
    command.kind = help ? Kind::kHelp : Kind::kVersion;
    command.target.clear();
    return command;
  }
  if (command.kind != Kind::kInteractive) return command;
  if (i == args.size()) {
    command.argv = {""};
  } else {
    // With -- -c, `i` is 1 here and -c becomes a script name.
    command.kind = args[i] == "-" ? Kind::kStdin : Kind::kScript;
    command.target = args[i];
    command.argv.assign(args.begin() + i, args.end());
  }
  return command;
}
