/* zelko: the whole C interface of the runtime library. */
#ifndef ZELKO_H
#define ZELKO_H

#include "zelko/common.h"
#include "zelko/llm.h"
#include "zelko/vlm.h"
#include "zelko/embedding.h"

#endif /* ZELKO_H */
