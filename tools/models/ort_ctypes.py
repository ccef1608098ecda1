"""A small ONNX Runtime runner over the C API through ctypes (development checks only).

Python has no ONNX Runtime binding on the build machines, so the checks load the runtime library
from resources/nc and call the few entries they need by their place in the API table.
"""
import ctypes
import os
import re

import numpy as np

# Places of the entries in the runtime's API table, read from the program's one table of them.
_API_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                           "onnx_runtime", "internal", "ort_api.h")


def _read_entries(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    entries = {name: int(place) for name, place in re.findall(r"bind\(api\.(\w+),\s*(\d+)\)", text)}
    if not entries:
        raise RuntimeError("no API entries found in " + path)
    return entries


_ENTRIES = _read_entries(_API_HEADER)
_GET_ERROR_MESSAGE = _ENTRIES["GetErrorMessage"]
_CREATE_ENV = _ENTRIES["CreateEnv"]
_CREATE_SESSION = _ENTRIES["CreateSession"]
_RUN = _ENTRIES["Run"]
_CREATE_SESSION_OPTIONS = _ENTRIES["CreateSessionOptions"]
_SET_EXECUTION_MODE = _ENTRIES["SetSessionExecutionMode"]
_SET_OPTIMIZATION_LEVEL = _ENTRIES["SetSessionGraphOptimizationLevel"]
_SET_INTRA_THREADS = _ENTRIES["SetIntraOpNumThreads"]
_SET_INTER_THREADS = _ENTRIES["SetInterOpNumThreads"]
_SESSION_INPUT_COUNT = _ENTRIES["SessionGetInputCount"]
_SESSION_OUTPUT_COUNT = _ENTRIES["SessionGetOutputCount"]
_SESSION_INPUT_NAME = _ENTRIES["SessionGetInputName"]
_SESSION_OUTPUT_NAME = _ENTRIES["SessionGetOutputName"]
_CREATE_TENSOR_WITH_DATA = _ENTRIES["CreateTensorWithDataAsOrtValue"]
_GET_TENSOR_DATA = _ENTRIES["GetTensorMutableData"]
_GET_TENSOR_TYPE_AND_SHAPE = _ENTRIES["GetTensorTypeAndShape"]
_GET_DIMENSIONS_COUNT = _ENTRIES["GetDimensionsCount"]
_GET_DIMENSIONS = _ENTRIES["GetDimensions"]
_CREATE_CPU_MEMORY_INFO = _ENTRIES["CreateCpuMemoryInfo"]
_GET_DEFAULT_ALLOCATOR = _ENTRIES["GetAllocatorWithDefaultOptions"]
_RELEASE_STATUS = _ENTRIES["ReleaseStatus"]
_RELEASE_VALUE = _ENTRIES["ReleaseValue"]
_RELEASE_TENSOR_TYPE_AND_SHAPE = _ENTRIES["ReleaseTensorTypeAndShapeInfo"]
_SESSION_GET_MODEL_METADATA = _ENTRIES["SessionGetModelMetadata"]
_METADATA_LOOKUP_CUSTOM = _ENTRIES["ModelMetadataLookupCustomMetadataMap"]

_API_VERSION = 24
_FLOAT = 1
_INT64 = 7

_vp = ctypes.c_void_p


class OrtError(RuntimeError):
    pass


class Runtime:
    def __init__(self, library_path):
        self._lib = ctypes.CDLL(os.path.abspath(library_path))
        self._lib.OrtGetApiBase.restype = ctypes.POINTER(_vp)
        base = self._lib.OrtGetApiBase()
        get_api = ctypes.CFUNCTYPE(_vp, ctypes.c_uint32)(base[0])
        api = get_api(_API_VERSION)
        if not api:
            raise OrtError("runtime does not offer API version %d" % _API_VERSION)
        self._table = ctypes.cast(api, ctypes.POINTER(_vp))
        self._fns = {}
        self.env = _vp()
        self._check(self._fn(_CREATE_ENV, ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(_vp))(
            3, b"nyra-check", ctypes.byref(self.env)))
        self.mem = _vp()
        self._check(self._fn(_CREATE_CPU_MEMORY_INFO, ctypes.c_int, ctypes.c_int,
                             ctypes.POINTER(_vp))(0, 0, ctypes.byref(self.mem)))
        self.allocator = _vp()
        self._check(self._fn(_GET_DEFAULT_ALLOCATOR, ctypes.POINTER(_vp))(
            ctypes.byref(self.allocator)))

    def _fn(self, index, *argtypes, restype=_vp):
        key = (index, argtypes, restype)
        if key not in self._fns:
            self._fns[key] = ctypes.CFUNCTYPE(restype, *argtypes)(self._table[index])
        return self._fns[key]

    def _check(self, status):
        if status:
            msg = self._fn(_GET_ERROR_MESSAGE, _vp, restype=ctypes.c_char_p)(status)
            self._fn(_RELEASE_STATUS, _vp, restype=None)(status)
            raise OrtError(msg.decode("utf-8", "replace"))

    def session(self, model_path, optimization_level=3):
        opts = _vp()
        self._check(self._fn(_CREATE_SESSION_OPTIONS, ctypes.POINTER(_vp))(ctypes.byref(opts)))
        self._check(self._fn(_SET_OPTIMIZATION_LEVEL, _vp, ctypes.c_int)(opts, optimization_level))
        self._check(self._fn(_SET_INTRA_THREADS, _vp, ctypes.c_int)(opts, 1))
        self._check(self._fn(_SET_INTER_THREADS, _vp, ctypes.c_int)(opts, 1))
        self._check(self._fn(_SET_EXECUTION_MODE, _vp, ctypes.c_int)(opts, 0))
        sess = _vp()
        self._check(self._fn(_CREATE_SESSION, _vp, ctypes.c_char_p, _vp, ctypes.POINTER(_vp))(
            self.env, os.path.abspath(model_path).encode(), opts, ctypes.byref(sess)))
        return Session(self, sess)


class Session:
    def __init__(self, rt, handle):
        self.rt = rt
        self.handle = handle
        self.inputs = self._names(_SESSION_INPUT_COUNT, _SESSION_INPUT_NAME)
        self.outputs = self._names(_SESSION_OUTPUT_COUNT, _SESSION_OUTPUT_NAME)

    def _names(self, count_index, name_index):
        rt = self.rt
        n = ctypes.c_size_t()
        rt._check(rt._fn(count_index, _vp, ctypes.POINTER(ctypes.c_size_t))(
            self.handle, ctypes.byref(n)))
        names = []
        for i in range(n.value):
            p = ctypes.c_char_p()
            rt._check(rt._fn(name_index, _vp, ctypes.c_size_t, _vp, ctypes.POINTER(ctypes.c_char_p))(
                self.handle, i, rt.allocator, ctypes.byref(p)))
            names.append(p.value.decode())
        return names

    def metadata(self, key):
        rt = self.rt
        meta = _vp()
        rt._check(rt._fn(_SESSION_GET_MODEL_METADATA, _vp, ctypes.POINTER(_vp))(
            self.handle, ctypes.byref(meta)))
        value = ctypes.c_char_p()
        rt._check(rt._fn(_METADATA_LOOKUP_CUSTOM, _vp, _vp, ctypes.c_char_p,
                         ctypes.POINTER(ctypes.c_char_p))(
            meta, rt.allocator, key.encode(), ctypes.byref(value)))
        return None if value.value is None else value.value.decode()

    def run(self, feeds, output_names=None):
        """feeds: dict name -> array (int64 arrays stay int64, the rest become float32). Returns a
        list of float32 arrays."""
        rt = self.rt
        output_names = output_names or self.outputs
        keep = []
        in_values = (_vp * len(feeds))()
        in_names = (ctypes.c_char_p * len(feeds))()
        for i, (name, arr) in enumerate(feeds.items()):
            is_int64 = np.asarray(arr).dtype == np.int64
            arr = np.ascontiguousarray(arr, dtype=np.int64 if is_int64 else np.float32)
            shape = (ctypes.c_int64 * arr.ndim)(*arr.shape)
            keep.append((arr, shape))
            v = _vp()
            rt._check(rt._fn(_CREATE_TENSOR_WITH_DATA, _vp, _vp, ctypes.c_size_t,
                             ctypes.POINTER(ctypes.c_int64), ctypes.c_size_t, ctypes.c_int,
                             ctypes.POINTER(_vp))(
                rt.mem, arr.ctypes.data, arr.nbytes, shape, arr.ndim, _INT64 if is_int64 else _FLOAT,
                ctypes.byref(v)))
            in_values[i] = v
            in_names[i] = name.encode()
        out_names = (ctypes.c_char_p * len(output_names))(*[n.encode() for n in output_names])
        out_values = (_vp * len(output_names))()
        try:
            rt._check(rt._fn(_RUN, _vp, _vp, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(_vp),
                             ctypes.c_size_t, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t,
                             ctypes.POINTER(_vp))(
                self.handle, None, in_names, in_values, len(feeds), out_names, len(output_names),
                out_values))
            results = [self._to_numpy(out_values[i]) for i in range(len(output_names))]
        finally:
            release = rt._fn(_RELEASE_VALUE, _vp, restype=None)
            for i in range(len(feeds)):
                release(in_values[i])
            for i in range(len(output_names)):
                if out_values[i]:
                    release(out_values[i])
        return results

    def _to_numpy(self, value):
        rt = self.rt
        info = _vp()
        rt._check(rt._fn(_GET_TENSOR_TYPE_AND_SHAPE, _vp, ctypes.POINTER(_vp))(
            value, ctypes.byref(info)))
        n = ctypes.c_size_t()
        rt._check(rt._fn(_GET_DIMENSIONS_COUNT, _vp, ctypes.POINTER(ctypes.c_size_t))(
            info, ctypes.byref(n)))
        dims = (ctypes.c_int64 * n.value)()
        rt._check(rt._fn(_GET_DIMENSIONS, _vp, ctypes.POINTER(ctypes.c_int64), ctypes.c_size_t)(
            info, dims, n.value))
        rt._fn(_RELEASE_TENSOR_TYPE_AND_SHAPE, _vp, restype=None)(info)
        shape = tuple(dims)
        data = _vp()
        rt._check(rt._fn(_GET_TENSOR_DATA, _vp, ctypes.POINTER(_vp))(value, ctypes.byref(data)))
        count = int(np.prod(shape)) if shape else 1
        buf = (ctypes.c_float * count).from_address(data.value)
        return np.frombuffer(buf, dtype=np.float32).reshape(shape).copy()
