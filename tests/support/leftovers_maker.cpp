// Makes what tests make outside themselves, a network namespace and a user
// with a scratch home, prints their names and the home's folder on one line
// once asked, and waits to be killed (leftovers_test.cpp kills it).

#include <unistd.h>

#include <iostream>
#include <string>

#include "helper/service/tests/daemon_process.h"
#include "netns/netns.h"

int main() {
  std::string go;
  std::getline(std::cin, go);
  qc::testing::NetNamespace ns;
  qv::helper::testing::ScratchDir dir;
  const std::string user_name = "qvtest" + std::to_string(::getpid()) + "x0";
  qv::helper::testing::LocalUser user(user_name, dir.file("home"));
  if (!user.uid()) return 1;
  std::cout << ns.name() << " " << user_name << " " << dir.path() << std::endl;
  for (;;) ::pause();
}
