/* runc's command line as the runtime needs it: the log, the command, the bundle. */
#include "quib_oci.h"

#include <cstring>

namespace {

// runc's global flags that take a value; the rest are switches.
bool global_takes_value(const std::string &name)
{
    return name == "root" || name == "log" || name == "log-format" || name == "criu" || name == "rootless";
}

// "--name=value", "--name value", "-name value" (Go's flag forms); returns the name.
std::string flag_name(const char *arg, std::string *inline_value, bool *has_inline)
{
    const char *p = arg + 1;
    if (*p == '-')
        p++;
    const char *eq = strchr(p, '=');
    *has_inline = eq != nullptr;
    if (eq) {
        *inline_value = eq + 1;
        return std::string(p, eq);
    }
    return p;
}

// The bundle of create or run: --bundle/-b, default the working directory.
std::string bundle_of(int argc, char **argv, int command)
{
    std::string bundle = ".";
    for (int i = command + 1; i < argc; i++) {
        if (argv[i][0] != '-')
            continue; // the container id
        std::string value;
        bool has_inline;
        std::string name = flag_name(argv[i], &value, &has_inline);
        if (name.empty())
            break;
        bool takes = name == "bundle" || name == "b" || name == "pid-file" || name == "console-socket" ||
                     name == "preserve-fds" || name == "pidfd-socket";
        if (takes && !has_inline && i + 1 < argc)
            value = argv[++i];
        if (name == "bundle" || name == "b")
            bundle = value;
    }
    return bundle;
}

// exec's flags that take a value (runc 1.1).
bool exec_takes_value(const std::string &n)
{
    return n == "console-socket" || n == "cwd" || n == "env" || n == "e" || n == "user" || n == "u" ||
           n == "additional-gids" || n == "g" || n == "process" || n == "p" || n == "apparmor" ||
           n == "process-label" || n == "cap" || n == "c" || n == "pid-file" || n == "preserve-fds" || n == "cgroup" ||
           n == "pidfd-socket";
}

// The container of exec or delete: its first argument that is neither a flag
// nor a flag's value (delete's one flag, --force, takes none).
std::string container_of(int argc, char **argv, int command)
{
    for (int i = command + 1; i < argc; i++) {
        if (argv[i][0] != '-')
            return argv[i];
        std::string value;
        bool has_inline;
        std::string name = flag_name(argv[i], &value, &has_inline);
        if (name.empty())
            return i + 1 < argc ? argv[i + 1] : "";
        if (exec_takes_value(name) && !has_inline)
            i++;
    }
    return "";
}

} // namespace

quib_runc_invocation quib_runc_parse(int argc, char **argv)
{
    quib_runc_invocation inv;
    int command = -1;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-' || argv[i][1] == '\0') {
            command = i;
            break;
        }
        std::string value;
        bool has_inline;
        std::string name = flag_name(argv[i], &value, &has_inline);
        if (name.empty()) { // "--": the command follows
            command = i + 1 < argc ? i + 1 : -1;
            break;
        }
        if (global_takes_value(name) && !has_inline && i + 1 < argc)
            value = argv[++i];
        if (name == "log")
            inv.log = value;
        else if (name == "root")
            inv.root = value;
        else if (name == "log-format")
            inv.log_format = value;
        else if (name == "version" || name == "v")
            inv.version = true;
    }
    if (command > 0) {
        inv.command = argv[command];
        if (inv.command == "create" || inv.command == "run")
            inv.bundle = bundle_of(argc, argv, command);
        else if (inv.command == "exec" || inv.command == "delete")
            inv.container = container_of(argc, argv, command);
    }
    return inv;
}
