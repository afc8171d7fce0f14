// RGB <-> I420 conversions. Pure: no Python.
#pragma once
#include <cstdint>
