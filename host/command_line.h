#ifndef ZOK_HOST_COMMAND_LINE_H_
#define ZOK_HOST_COMMAND_LINE_H_

#include <string>
#include <vector>

/// A python3 command line, read as python3 reads its own: options first
/// (clustered or not, a value in the same argument or the next one), then
/// what to run, then its arguments.
struct PythonCommand {
  /// What the command line asks for.
  enum class Kind {
    kInteractive,          ///< nothing to run: standard input
    kCommand,              ///< -c CODE
    kModule,               ///< -m MODULE
    kScript,               ///< a file
    kStdin,                ///< "-"
    kVersion,              ///< -V (-VV: version_level 2)
    kHelp,                 ///< -h, -?, --help and its kin
    kMultiprocessingFork,  ///< --multiprocessing-fork, for multiprocessing's children
    kUsageError,           ///< `target` holds python3's message
  };
  Kind kind = Kind::kInteractive;
  /// The code, module or file name; the message of a usage error.
  std::string target;
  /// sys.argv as python3 starts with it: "-c", "-m", the file name, "-" or ""
  /// first, then the arguments after what runs.
  std::vector<std::string> argv;

  // Options, counted as python3 counts them.
  int bytes_warning = 0;  ///< -b
  int debug = 0;          ///< -d
  int inspect = 0;        ///< -i
  int optimize = 0;       ///< -O
  int verbose = 0;        ///< -v
  int quiet = 0;          ///< -q
  int version_level = 0;  ///< -V
  bool dont_write_bytecode = false;  ///< -B
  bool ignore_environment = false;   ///< -E (and -I)
  bool isolated = false;             ///< -I
  bool no_user_site = false;         ///< -s (and -I)
  bool no_site = false;              ///< -S
  bool safe_path = false;            ///< -P (and -I)
  bool unbuffered = false;           ///< -u
  bool skip_first_line = false;      ///< -x
  std::vector<std::string> warn_options;  ///< -W, in order
  std::vector<std::string> x_options;     ///< -X, in order
};

/// Reads `args`, the arguments after the program name, as python3 reads its
/// command line. Never fails: a line python3 refuses gives kUsageError.
PythonCommand parse_python_command(const std::vector<std::string>& args);

#endif  // ZOK_HOST_COMMAND_LINE_H_
