// encode-password: the encoded form of a password, for "kivra-password" and
// other values a script writes with reg.
#include <iostream>

#include "command.h"
#include "common/Crypt.h"

namespace kivra_setup {
namespace {

int EncodePassword(const Arguments& args) {
  if (!args.empty())
    return Refuse("encode-password takes no arguments; the password is read from standard input");
  std::string password = ReadSecretLine("Password");
  if (password.empty()) throw Refusal("password: the password is empty");
  std::cout << common::TCrypt::EncodeStored(password) << "\n";
  return 0;
}

const Registration registration{{"encode-password", "< PASSWORD",
                                 "print the stored form of a password read from standard input",
                                 "The password is one line of standard input; at a terminal it is "
                                 "not echoed.\n",
                                 EncodePassword}};

}  // namespace
}  // namespace kivra_setup
