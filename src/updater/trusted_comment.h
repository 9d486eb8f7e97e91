// The fields of a release signature's trusted comment.
#pragma once

#include <string_view>

#include "base/result.h"
#include "updater/version.h"

namespace keelhaven::updater {

// The version an archive was built for, from the trusted comment of its
// signature: fields separated by tabs or spaces, the way minisign writes
// "timestamp:…" and "file:…", one of them "version:X.Y.Z" (a leading "v"
// allowed). Fails when there is no such field, when there are several, or
// when its value is not a version.
Result<Version> version_in_trusted_comment(std::string_view comment);

}  // namespace keelhaven::updater
