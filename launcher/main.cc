// The keychain launcher. Only this program touches the macOS System keychain;
// it starts varnholt-runtime with the credentials it reads there.
#include <cstdio>

int main() {
  std::fputs("{\"error\": \"the keychain launcher is not built yet\"}\n", stderr);
  return 3;
}
