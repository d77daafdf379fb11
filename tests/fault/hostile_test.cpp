#include "tests/fault/fault_fixture.h"
