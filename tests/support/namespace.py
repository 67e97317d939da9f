"""Private mount namespaces, and process namespaces, for the tests that change
what a program sees of the file system: a trust store with a test CA, an
empty /tmp/.X11-unix, a folder of plugins with some hidden.

As root the namespaces are made as root's. Any other user gets them in a user
namespace of its own in which the user is mapped to itself, not to root: the
programs in it keep their user id, so that they still authenticate to D-Bus
buses started outside it. The shell that makes the mounts keeps the
capabilities it has in that namespace; the command started after them has
none, like the user outside.

Python's standard library only.
"""

import os
import shlex
import subprocess
import tempfile

# The exit status of a test that cannot run here; CTest counts it as skipped.
SKIP = 77

# What the command is started through once the mounts are made, when the
# namespace is the user's: no capability left in any set.
DROP_CAPABILITIES = ["setpriv", "--inh-caps=-all", "--ambient-caps=-all",
                     "--bounding-set=-all", "--"]


def private(command, mounts, pid=False):
    """The command that runs `command` (a list) in a mount namespace of its
    own, where each of `mounts` (the arguments of one mount command, such as
    ["--bind", folder, over]) has been made and no other process sees them;
    with `pid`, in a process namespace of its own as well, where `command` is
    process 1 and every process in it ends with it. The process started
    becomes `command` itself (each step execs the next) unless `pid` is set;
    with `pid`, the process started ends when `command` does and a signal to
    it ends `command`."""
    steps = ["mount " + " ".join(shlex.quote(str(a)) for a in mount) for mount in mounts]
    unshare = ["unshare"]
    start = []
    if os.geteuid() != 0:
        unshare += ["--user", "--map-current-user", "--keep-caps"]
        start = DROP_CAPABILITIES
    unshare += ["--mount", "--propagation", "private"]
    if pid:
        unshare += ["--pid", "--fork", "--kill-child", "--mount-proc"]
    script = " && ".join(steps + ['exec "$@"'])
    return unshare + ["--", "/bin/sh", "-c", script, "sh"] + start + list(command)


def refused(pid=False, as_root="run the test as root"):
    """None where `private` works for this user, else why not: a user other
    than root needs the kernel to let it make user namespaces and mount in
    them, which some systems restrict. `as_root` ends the advice."""
    if os.geteuid() == 0:
        return None
    with tempfile.TemporaryDirectory(prefix="namespace.") as folder:
        try:
            result = subprocess.run(private(["true"], [["-t", "tmpfs", "tmpfs", folder]], pid),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as error:
            return "unshare could not be run: %s" % error
    if result.returncode == 0:
        return None
    said = result.stdout.decode(errors="replace").strip().replace("\n", " ")
    return ("this system does not let user %d make a mount namespace in a user namespace of "
            "its own (%s); allow unprivileged user namespaces (sysctl "
            "kernel.unprivileged_userns_clone=1, user.max_user_namespaces, or the "
            "distribution's restriction on them) or %s"
            % (os.geteuid(), said or "unshare ended with status %d" % result.returncode, as_root))
