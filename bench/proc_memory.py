"""This process's own resident memory, read from /proc/self/status (Linux).

`ru_maxrss` is no process's own peak: Linux carries the old address space's
high-water mark across exec, so a process started by a larger parent (Python's
subprocess forks or vforks it) reports the parent's peak whenever that is the
larger, and `wait4` and RUSAGE_CHILDREN pass that figure on. VmHWM is the
high-water mark of this process's address space alone, and VmRSS what it holds
now.
"""

import resource


def status_kib(key):
    """The /proc/self/status field `key` ("VmRSS", "VmHWM", ...) in KiB, or None where there is none."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def rss_mib():
    """What this process holds now, in MiB (None without /proc)."""
    kib = status_kib("VmRSS")
    return None if kib is None else kib / 1024


def peak_mib():
    """This process's own peak RSS in MiB; ru_maxrss only where the kernel has no VmHWM."""
    kib = status_kib("VmHWM")
    return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss if kib is None else kib) / 1024


def reset_peak():
    """Start a new high-water mark at the current RSS; False when the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False
