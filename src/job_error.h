// The error that stops a job: a file that cannot be read or written, or
// input the job cannot go on with.
#ifndef ZUNDERVIK_JOB_ERROR_H_
#define ZUNDERVIK_JOB_ERROR_H_

#include <string>

namespace zundervik {

// Raised inside a job when it has to stop; caught by the driver, which
// reports the message (naming the file and the reason) and cleans up.
struct JobError {
  std::string message;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_JOB_ERROR_H_
