#pragma once

namespace vandrel::files {

// A failure that is the package's own: an entry's data found damaged. The files written before it
// still take their places, as the log has always told it; any other failure before the first
// move leaves the install as it was (see Extraction::Run).
class PackageFault {
 public:
  virtual ~PackageFault() = default;
};

}  // namespace vandrel::files
