// tetherd: the NFS version 3 gateway. See fs/nfsd/ServerStart.h.
#include "fs/nfsd/ServerStart.h"

int main(int argc, char** argv) { qorv::fs::TetherdMain(argc, argv); }
