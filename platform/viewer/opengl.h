#pragma once
// OpenGL 3.3 core declarations for our own calls (functions exported by libGL, GL_GLEXT_PROTOTYPES).

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>
