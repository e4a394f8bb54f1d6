// Device selection: the names given with -i and the one interface record
// built from the device the layer lists under that name.
#pragma once

namespace kelp {

struct node;

void ifinit(node& n, const char* name);
// Builds the interface record; returns false with the exit status in *status
// when the process must end.
bool select_device(node& n, int* status);

}  // namespace kelp
