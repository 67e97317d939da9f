"""Private mount namespaces, and process namespaces, for the tests that change
what a program sees of the file system: a trust store with a test CA, an
empty /tmp/.X11-unix, a folder of plugins with some hidden.

As root the namespaces are made as root's. Any other user gets them in a user
namespace of its own in which the user is mapped to itself, not to root: the
programs in it keep their user id, so that they still authenticate to D-Bus
buses started outside it. The shell that makes the mounts keeps the
capabilities it has in that namespace; the command started after them has
none, like the user outside.

Where / is not a mount point (a chroot, some containers), unshare cannot make
it private: each mount this process sees is made private in the namespace
instead, and the mount that / lies in, which this process cannot see, must
share its mounts with no other namespace; refused() checks that.

Python's standard library only.
"""

import os
import re
import select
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
    if root_is_mount_point():
        unshare += ["--mount", "--propagation", "private"]
    else:
        unshare += ["--mount", "--propagation", "unchanged"]
        steps = ["mount --make-rprivate " + shlex.quote(point)
                 for point in outermost_mount_points()] + steps
    if pid:
        unshare += ["--pid", "--fork", "--kill-child", "--mount-proc"]
    script = " && ".join(steps + ['exec "$@"'])
    return unshare + ["--", "/bin/sh", "-c", script, "sh"] + start + list(command)


def visible_mounts():
    """The mounts this process sees from its root, as (id, parent's id, mount
    point)."""
    found = []
    with open("/proc/self/mountinfo") as table:
        for line in table:
            fields = line.split()
            # The kernel writes a space, tab, newline or backslash in octal.
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
            found.append((fields[0], fields[1], point))
    return found


def root_is_mount_point():
    """Whether / is the top of a mount, as unshare needs to make it private; in
    a chroot it is a folder in a mount whose top lies outside."""
    return any(point == "/" for _, _, point in visible_mounts())


def outermost_mount_points():
    """The mount points of the mounts this process sees whose parent it does
    not see: the mounts below /, where / is not a mount point."""
    mounts = visible_mounts()
    seen = {mount for mount, _, _ in mounts}
    return [point for _, parent, point in mounts if parent not in seen]


def mount_id(path):
    """The id of the mount that the folder `path` lies in."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with open("/proc/self/fdinfo/%d" % fd) as info:
            for line in info:
                if line.startswith("mnt_id:"):
                    return line.split()[1]
    finally:
        os.close(fd)
    raise OSError("/proc/self/fdinfo names no mount")


def root_mount_shared():
    """Where / is not a mount point: None where a mount made in the mount that
    / lies in, from a mount namespace of its own, stays in that namespace;
    else why the namespaces cannot be made. The mount it tries is undone at
    once wherever it showed."""
    try:
        root = mount_id("/")
        parent = next(folder for folder in ("/tmp", "/var/tmp", "/")
                      if os.path.isdir(folder) and mount_id(folder) == root)
        probe = tempfile.mkdtemp(prefix="namespace.", dir=parent)
    except OSError as error:
        return "what the mount that / lies in shares cannot be told here (%s)" % error
    shows = False
    try:
        inner = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "unchanged", "--", "/bin/sh", "-c",
             'mount -t tmpfs tmpfs "$1" && echo mounted && read -r _', "sh", probe],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        said = b""
        if select.select([inner.stdout], [], [], 60)[0]:
            said = inner.stdout.readline()
        shows = os.path.ismount(probe)
        if shows:
            # Unmounted here, it goes from every namespace it was copied to.
            subprocess.run(["umount", probe], stdin=subprocess.DEVNULL)
        inner.stdin.close()
        said += inner.stdout.read()
        inner.wait(60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "unshare could not be run: %s" % error
    finally:
        os.rmdir(probe)
    if shows:
        return ("the mount that / lies in here (/ is not a mount point) is shared with other "
                "namespaces, where what the test mounts would show too; enter the chroot "
                "through 'unshare --mount chroot FOLDER', whose copy of that mount is private")
    if not said.startswith(b"mounted\n"):
        return "unshare could not make a mount namespace here (%s)" % (
            said.decode(errors="replace").strip().replace("\n", " ")
            or "unshare ended with status %d" % inner.returncode)
    return None


def refused(pid=False, as_root="run the test as root"):
    """None where `private` works for this user, else why not: a user other
    than root needs the kernel to let it make user namespaces and mount in
    them, which some systems restrict; `as_root` ends the advice. Where / is
    not a mount point, the mount it lies in must share nothing, even for root."""
    try:
        chrooted = not root_is_mount_point()
    except OSError as error:
        return "the mounts cannot be read here (%s)" % error
    if os.geteuid() == 0 and chrooted:
        shared = root_mount_shared()
        if shared:
            return shared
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
    said = said or "unshare ended with status %d" % result.returncode
    if os.geteuid() == 0:
        return "this system does not let root make a private mount namespace (%s)" % said
    if chrooted:
        return ("the kernel makes no user namespace in a chroot such as this one, where / is "
                "not a mount point (%s); %s" % (said, as_root))
    return ("this system does not let user %d make a mount namespace in a user namespace of "
            "its own (%s); allow unprivileged user namespaces (sysctl "
            "kernel.unprivileged_userns_clone=1, user.max_user_namespaces, or the "
            "distribution's restriction on them) or %s"
            % (os.geteuid(), said, as_root))
