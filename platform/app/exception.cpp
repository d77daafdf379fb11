#include "platform/app/exception.h"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "platform/base/compiler.h"

// GNU-compatible compilers give a type's mangled name and the ABI library demangles it; Microsoft's
// ABI gives it readable already, with the kind of type written in front.
#if !defined(_MSC_VER)
#include <cxxabi.h>
#endif

namespace zrv {

namespace {

#if defined(_MSC_VER)
// "class std::runtime_error" -> "std::runtime_error" (also inside template arguments).
std::string ReadableTypeName(const std::type_info& type) {
  std::string name = type.name();
  for (std::string_view kind : {"class ", "struct ", "union ", "enum "}) {
    for (std::size_t at = name.find(kind); at != std::string::npos; at = name.find(kind, at)) {
      const bool wordStart = at == 0 || name[at - 1] == '<' || name[at - 1] == ',' ||
                             name[at - 1] == ' ' || name[at - 1] == '(';
      if (wordStart) {
        name.erase(at, kind.size());
      } else {
        at += kind.size();
      }
    }
  }
  return name;
}
#else
std::string ReadableTypeName(const std::type_info& type) {
  const char* mangled = type.name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}
#endif

}  // namespace

Exception::Exception(std::string message)
    : message_(std::move(message)), raiseAddress_(ZRV_RETURN_ADDRESS()) {}

std::string ExceptionClassName(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const Exception*>(&e)) return ours->ClassName();
  return ReadableTypeName(typeid(e));
}

}  // namespace zrv
