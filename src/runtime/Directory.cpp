#include "runtime/Directory.h"

#include "runtime/POSIXDirectoryImpl.h"

namespace fmr {

DirectoryImpl* DirectoryImpl::create() { return new POSIXDirectoryImpl; }

void DirectoryImpl::destroy(DirectoryImpl* directory) { delete directory; }

}  // namespace fmr
