#pragma once
// The dry run's copies that still read their first bytes from the real
// file, as a wrapper of the host's system-call table (host/system_calls.h),
// so that a copy's cost follows what the run changes, not the file's size.
#include <sys/types.h>

namespace journal_internal {

// Installs the wrapper over the table installed now (forgetting whatever an
// earlier one left shared); the seam's calls go through it until
// StopSharedBytes or EndSharedBytes.
void BeginSharedBytes();
// Makes the file open as fd share its first size bytes with the real file
// open as sourceFd: reads of them through any descriptor of the file,
// opened by any of its names, are made from sourceFd (a real file grown
// shorter than size fails them with EIO); a write at an offset below size
// first copies the source's bytes from there up to size into the file, and
// a cut below size keeps only what is left; an open that cuts it (O_TRUNC)
// leaves it all its own. Only what a change reaches is ever copied. Takes
// both descriptors, held until the file is all its own or EndSharedBytes.
// False with errno set (the descriptors are the caller's then).
bool ShareLeadingBytes(int fd, int sourceFd, off_t size);
// How many of fd's first bytes are still read from a source (0: none).
off_t SharedLeadingBytes(int fd);
// Puts back the table the wrapper replaced; async-signal-safe (the held
// descriptors are left to a process that is ending).
void StopSharedBytes();
// The same, and every file is left all its own, its descriptors closed.
void EndSharedBytes();

}  // namespace journal_internal
