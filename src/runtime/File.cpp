/*
 * Creates each file as a PosixFileImpl and deletes it through destroy.
 */
#include "runtime/File.h"

#include "runtime/PosixFileImpl.h"

namespace fmr {

FileImpl* FileImpl::create() { return new PosixFileImpl; }

void FileImpl::destroy(FileImpl* file) { delete file; }

}  // namespace fmr
