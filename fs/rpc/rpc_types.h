#pragma once
// The records of the RPC runtime in one place: the served-program base, the inbound call
// context, the outbound work area, bindings with their connections and the peer registry,
// and the RPC server. Each lives in the header named after it; include this one to get all.
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/rpc_program.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_work_area.h"
