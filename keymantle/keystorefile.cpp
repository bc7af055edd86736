#include "keystorefile.h"
