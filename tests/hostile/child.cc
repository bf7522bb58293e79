/*
 * Adapts the shared test runner to callers that act on a child while it runs: run fills the
 * runner's options and moves the captured result out, while has_open can tell a watcher when the
 * child holds a given file.
 */
#include "child.h"

#include <dirent.h>
#include <unistd.h>

#include "runner.h"

namespace hostile {

bool run(const std::vector<std::string> &argv, const std::vector<std::pair<int, int>> &fds, double timeout_s,
         const watcher &watch, outcome *o)
{
    quibtest::options opt;
    // An empty argv throws std::out_of_range here, before anything is started.
    opt.program = argv.at(0);
    opt.args.assign(argv.begin() + 1, argv.end());
    opt.fds = fds;
    opt.timeout_s = timeout_s;
    opt.on_output = watch;
    opt.watch_interval_s = 0.001;
    quibtest::result r = quibtest::run(opt);
    o->status = r.status;
    o->signal = r.signal;
    o->timed_out = r.timed_out;
    o->out = std::move(r.out);
    o->err = std::move(r.err);
    // The runner reports a program it could not start as status 127.
    if (r.status == 127 && o->out.empty() && o->err.rfind("runner: ", 0) == 0)
        return false;
    return true;
}

bool has_open(pid_t pid, const std::string &path)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        std::string link = dir + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // readlink adds no terminator, so its length bounds the comparison. The match is exact: a
        // relative path or a symlink's name does not equal the resolved path in /proc.
        if (n > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace hostile
