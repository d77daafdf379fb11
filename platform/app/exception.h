// The base exception class of the agent and its components. Besides its message it knows its
// class name and the address of the code that raised it, for the run-time's error report.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/base/compiler.h"

namespace zrv {

class Exception : public std::exception {
 public:
  // Records the address of the code that constructs it (the raise site).
  ZRV_NOINLINE explicit Exception(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  virtual const char* ClassName() const { return "Exception"; }
  const void* RaiseAddress() const { return raiseAddress_; }

 protected:
  Exception(std::string message, const void* raiseAddress)
      : message_(std::move(message)), raiseAddress_(raiseAddress) {}

 private:
  std::string message_;
  const void* raiseAddress_;
};

// Class name of any exception: ClassName() for ours, otherwise its type's name as written in
// the source, the same under every compiler ("std::runtime_error": demangled where the compiler
// mangles it, without the "class " or "struct " in front where it adds one).
std::string ExceptionClassName(const std::exception& e);

// Where a code address lies: the file name (without directory) of the module holding it and
// the offset within that module. Empty name and offset 0 when unknown. Backend-specific.
void LocateCode(const void* address, std::string& moduleName, std::uintptr_t& offset);

}  // namespace zrv
