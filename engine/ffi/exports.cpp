// libquorcore.so is assembled from the static engine libraries (the C
// interface linked in whole); the version script keeps only qc_ symbols.
#include "quorcore.h"
