// trvkctl's manual as --help prints it. docs/trvkctl.md and
// docs/man/trvkctl.1 say the same at more length; trvkctl_test.cpp holds
// the three synopses and the command table to each other.
#include "tools/trvkctl.h"

namespace trvk::ctl {

// Supplies the manual as one block of constant text, with no formatting step and no input, so each
// call gives the same characters. The figures and rules in it are written out by hand, not built
// from the constants and code they describe, so a change of behaviour elsewhere has to be carried
// into the text as well. For example, the 5 seconds under quit restate kQuitTimeoutSeconds, the
// three exit statuses restate kExitOk, kExitFailed and kExitUsage, and the POST or GET default
// under --method restates the choice sendCommand makes when no method is given.
std::string_view helpText() {
  // The raw literal keeps line breaks, indentation, quotes and angle brackets just as typed, so
  // what is laid out here is what a reader sees, and a backslash escape would show up as plain
  // characters. The text starts straight after the opening parenthesis, since a line break there
  // would put a blank line above the title, and it ends with a newline because the closing
  // parenthesis sits on a line of its own. A closing parenthesis directly followed by a double
  // quote would end the literal early; text that needs that pair calls for a custom delimiter.
  // Being constexpr, the view has its length worked out at compile time.
  static constexpr std::string_view kText = R"(TRVKCTL(1)

NAME
    trvkctl - look after the applications that trvk runs

SYNOPSIS
    trvkctl list [--json]
    trvkctl metrics
    trvkctl quit <psn|pid|bundle-path>...
    trvkctl quit --all
    trvkctl reload <psn|pid|bundle-path>... | --all
    trvkctl clean
    trvkctl send <path> [--method M] [--query Q] [--body FILE|-]
                 [--var NAME=VALUE]...
    trvkctl --help

DESCRIPTION
    trvk hands each web request to a resident application, which registers
    in the runtime folder. trvkctl shows those applications, asks them to
    quit, removes the registrations of applications that died, and sends a
    request to an application exactly as trvk would.

COMMANDS
    list
        The live registered applications, one a line: the serial number
        (PSN, as high.low), the pid, the age of the registration, the
        requests served as the application reports it ("-" when it does
        not answer within 1 second, for instance while it is busy with a
        request, or does not know the question), the requests it holds
        (BUSY), its resident memory (RSS, as it reports it, else from
        /proc), the modification time of the executable it runs
        (VERSION), whether it is retiring, and the bundle path.

    list --json
        The same applications as a JSON array, one object a line, with
        the fields psn, pid, bundle, started, age_seconds,
        executable_mtime (in whole seconds of Unix time), requests_served,
        requests_in_progress, resident_bytes, retiring, executable and
        workers; a figure that cannot be had is null.

    metrics
        The same figures in the Prometheus text exposition format, labelled
        app (the bundle path) and pid, and the failure entries in this
        user's dump files written within the last hour, labelled message,
        with trvk_failures_total, the counter of them that only grows;
        for node_exporter's textfile collector (docs/trvkctl.md).

    quit <psn|pid|bundle-path>...
        Sends the quit event to each application named, by its serial number
        as list shows it (0.16), by its pid, or by its bundle path (any
        argument that holds a "/"; every instance of that application), and
        waits at most 5 seconds for each to answer and withdraw its
        registration. Says which did not.

    quit --all
        The same for every live registered application.

    reload <psn|pid|bundle-path>... | --all
        Retires each application named, or every one: it leaves the
        search for instances at once, so that the next request starts a
        fresh one, answers what still reaches it for a grace period, then
        quits. An application that does not know the retire event is asked
        to quit instead.

    clean
        Removes the registrations left behind by applications that died;
        this user's dump files (dump_<pid>.txt in the dump folder) last
        written more than 7 days ago, and all but the newest 500; and the
        applications' logs (and their rotated copies) not written for 30
        days, and all but the newest 1000 of a folder, but never the log of
        an application that runs. Says how many of each. trvk-clean.timer
        runs it daily (a cron line where no systemd runs). Lists, reports
        and quits make no folder; clean makes none either.

    send <path> [options]
        Runs one request the way trvk runs it for the translated path
        <path>: the same target resolution (connect endpoints, config files,
        the .trvk suffix, the .acgi launch mode), the same launch or reuse of
        a running instance, the same request event, and the reply written
        to standard output exactly as trvk writes it, or trvk's error
        response. A relative path is taken from the current folder.

        --method M        REQUEST_METHOD; POST with --body, else GET.
        --query Q         QUERY_STRING, taken as it stands (not decoded).
        --body FILE|-     the request body from FILE, or from standard
                          input for -; CONTENT_LENGTH is its size.
        --var NAME=VALUE  one more CGI variable (HTTP_COOKIE, REMOTE_ADDR,
                          DOCUMENT_ROOT, ...); may be repeated.

        The request's CGI environment ('envt', 'env0') holds exactly these
        variables and PATH_TRANSLATED, nothing of trvkctl's own environment.

ENVIRONMENT
    TRVK_RUNTIME_DIR
        The runtime folder. When unset: the one the site file names, else
        $XDG_RUNTIME_DIR/trvk when XDG_RUNTIME_DIR is a directory of the
        user's own closed to group and others, else /tmp/trvk-<uid>. It
        must be an absolute path to a directory of the user's own, closed
        to group and others, or every command but help refuses to work in
        it, naming its owner.

    TRVK_CONFIG
        The site file, /etc/trvk/trvk.conf unless this names another. When
        TRVK_RUNTIME_DIR is unset, trvkctl takes its TRVK_RUNTIME_DIR, and
        its TRVK_DUMP_DIR and TRVK_LOG_DIR where those are unset. Run by
        root, trvkctl then works as the owner of that runtime folder
        (www-data), so that root's list shows the site's applications. A
        file that is not root's (or the user's), or that others may write,
        is not used.

    TRVK_DUMP_DIR, TRVK_LOG_DIR
        The dump folder (/tmp/trvk) and the applications' log folder.

    XDG_RUNTIME_DIR
        The user's session folder, as above.

EXIT STATUS
    0   done: every application quit, or send relayed the application's
        reply.
    1   something failed: an application did not answer or was not found,
        send wrote trvk's error response, the runtime folder is not
        trusted, clean could not go through the dump or a log folder.
    2   the command line is wrong.

FILES
    /etc/trvk/trvk.conf the site file: the runtime, dump and log folders
    <runtime>/apps/     the registrations and sockets
    /var/log/trvk/<escaped bundle path>.log
                        the applications' standard error, when that
                        folder is the user's (the package makes it
                        www-data's, group adm); else <runtime>/logs/
    /tmp/trvk/dump_<pid>.txt
                        what a failed send left in the dump log
                        ($TRVK_DUMP_DIR/dump_<pid>.txt when that is set);
                        clean removes those older than 7 days
)";
  // Only the pointer and length are copied here. The characters belong to a string literal, which
  // lives until the program ends, so a caller may keep the view as long as it likes and has
  // nothing to free. The length leaves out the literal's terminating null, so output should go by
  // size(), as with any string_view.
  return kText;
}

}  // namespace trvk::ctl
