#pragma once
// Text reports of the stand-in host: the effect's version, flags, about text and
// parameter table (`fmr-host info`).

#include <iosfwd>
#include <string>

#include "Host.h"

namespace fmrhost {

std::string describeOutFlags(PF_OutFlags flags);
std::string describeOutFlags2(PF_OutFlags2 flags);
std::string describeVersion(A_u_long version);  // "1.2.3 release build 1"
std::string paramTypeName(PF_ParamType type);
// One line per parameter (index 0, the input layer, included).
void printParamTable(const Host& host, std::ostream& out);
// Version, flags, about text (carriage returns shown as line breaks) and the table.
void printInfo(const Host& host, const std::string& about, std::ostream& out);

}  // namespace fmrhost
