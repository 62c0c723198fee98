// Compiled only so that the precompiled headers of the test programs have a target of
// their own to be made for (see cmake/pelk.cmake).
