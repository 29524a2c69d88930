/*
 * Defines the interface id; the header's extern declaration gives this const external linkage.
 */
#include "host/QelOpenGLEffectEngineControl.h"

const GUID IID_IOpenGLEffectEngineControl = { 0xFF770B92, 0xB628, 0x4654,
                                              { 0x85, 0x6D, 0x4F, 0x35, 0xED, 0x83, 0x45, 0x01 } };
