#!/usr/bin/python3
# A FUSE file system over a local folder that, once a control file exists,
# takes every request and never answers it, the way a network share whose
# server went away does. The kernel then holds whoever asked in a wait that
# no signal ends (kill -9 included) until this process dies, which aborts the
# connection and frees them all.
#
#   share_colgada.py RESPALDO PUNTO CONTROL
#
# Nothing is cached by the kernel (attributes, names and file data all go to
# this process), so a hang reaches every call made after CONTROL appears.
import errno
import os
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations


class Colgada(Operations):
    def __init__(self, respaldo, control):
        self.respaldo = respaldo
        self.control = control

    def _ruta(self, path):
        if os.path.exists(self.control):
            threading.Event().wait()
        return os.path.join(self.respaldo, path.lstrip("/"))

    def _os(self, f, *args):
        try:
            return f(*args)
        except OSError as e:
            raise FuseOSError(e.errno or errno.EIO)

    def getattr(self, path, fh=None):
        st = self._os(os.lstat, self._ruta(path))
        return {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid",
                                            "st_atime", "st_mtime", "st_ctime")}

    def readdir(self, path, fh):
        return [".", ".."] + self._os(os.listdir, self._ruta(path))

    def access(self, path, mode):
        if not os.access(self._ruta(path), mode):
            raise FuseOSError(errno.EACCES)

    def statfs(self, path):
        st = self._os(os.statvfs, self._ruta(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                            "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        return self._os(os.open, self._ruta(path), flags)

    def create(self, path, mode, fi=None):
        return self._os(os.open, self._ruta(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        self._ruta(path)
        return self._os(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        self._ruta(path)
        return self._os(os.pwrite, fh, data, offset)

    def truncate(self, path, length, fh=None):
        self._os(os.truncate, self._ruta(path), length)

    def flush(self, path, fh):
        self._ruta(path)

    def fsync(self, path, datasync, fh):
        self._ruta(path)
        self._os(os.fsync, fh)

    def release(self, path, fh):
        os.close(fh)

    def unlink(self, path):
        self._os(os.unlink, self._ruta(path))

    def mkdir(self, path, mode):
        self._os(os.mkdir, self._ruta(path), mode)

    def rmdir(self, path):
        self._os(os.rmdir, self._ruta(path))

    def rename(self, old, new):
        self._os(os.rename, self._ruta(old), self._ruta(new))

    def chmod(self, path, mode):
        self._os(os.chmod, self._ruta(path), mode)

    def utimens(self, path, times=None):
        self._os(os.utime, self._ruta(path), times)


if __name__ == "__main__":
    respaldo, punto, control = sys.argv[1:4]
    FUSE(Colgada(respaldo, control), punto, foreground=True, nothreads=False, direct_io=True,
         attr_timeout=0, entry_timeout=0, negative_timeout=0)
