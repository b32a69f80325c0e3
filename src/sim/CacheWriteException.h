#pragma once

// What a store into the frame cache throws when the frames in its way cannot be
// written to the cache directory ("cannot write to the cache directory ...: reason").
// Unlike its base it owns its text, which names the directory and the reason; copies
// share it, so the message stays valid while any copy lives. Catch by reference.

#include "runtime/Exception.h"

#include <memory>
#include <string>
#include <utility>

namespace fmr {

class CacheWriteException : public Exception {
public:
    explicit CacheWriteException(std::string text)
        : Exception(nullptr, "frame cache store"),
          text_(std::make_shared<const std::string>(std::move(text))) {
        message = text_->c_str();
    }

private:
    std::shared_ptr<const std::string> text_;
};

}  // namespace fmr
