#include "backend/platform/cli/cli.h"
