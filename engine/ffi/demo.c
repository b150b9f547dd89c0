/* Engine demonstration: the capabilities document and an example endpoint summary. */
#include <stdio.h>

#include "quorcore.h"

int main(int argc, char **argv) {
  /* With no argument, a built-in example VLESS URI is parsed instead. */
  const char *uri = argc > 1 ? argv[1]
                             : "vless://3f1c2a9e-5b7d-4c1e-9a2f-6d8e0b4c7a15@203.0.113.10:443"
                               "?encryption=none&flow=xtls-rprx-vision&security=reality"
                               "&sni=www.example.com&fp=chrome"
                               "&pbk=SPDnnBmmXVxOU1lBXIhlNJmYjv6uhtZ6B_Ei1jOjNGo&sid=6ba85179e30d4fc2"
                               "&type=tcp#example";
  /* Each returned string is the engine's to allocate and must go back through qc_string_free; a
     NULL result prints "(none)". */
  char *capabilities = qc_capabilities_json();
  printf("QuorCore ABI %u\ncapabilities: %s\n", qc_abi_version(),
         capabilities ? capabilities : "(none)");
  qc_string_free(capabilities);

  /* Prints the engine's answer as-is, whether a summary or an error document. */
  char *endpoint = qc_parse_endpoint_json(uri);
  printf("endpoint: %s\n", endpoint ? endpoint : "(none)");
  qc_string_free(endpoint);
  return 0;
}
