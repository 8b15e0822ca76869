#include "node/jobs/version.h"
