# todo.py, todo.acgi for Flask: a JSON to-do API, kept in memory.
#   GET /todos, POST /todos {"title": ...}, GET|PATCH|DELETE /todos/<id>
from flask import Flask, abort, jsonify, request, url_for
from werkzeug.exceptions import HTTPException

app = Flask(__name__)
todos = {}
next_id = 1


def find(id):
    if id not in todos:
        abort(404, "no such to-do")
    return todos[id]


@app.get("/todos")
def list_todos():
    return jsonify(list(todos.values()))


@app.post("/todos")
def add_todo():
    global next_id
    body = request.get_json()
    if not isinstance(body, dict) or not isinstance(body.get("title"), str):
        abort(422, 'a to-do needs a "title" text')
    todo = todos[next_id] = {"id": next_id, "title": body["title"], "done": False}
    next_id += 1
    return jsonify(todo), 201, {"Location": url_for("get_todo", id=todo["id"])}


@app.get("/todos/<int:id>")
def get_todo(id):
    return jsonify(find(id))


@app.patch("/todos/<int:id>")
def update_todo(id):
    todo, body = find(id), request.get_json()
    if not isinstance(body, dict) or not isinstance(body.get("done", False), bool):
        abort(422, '"done" is true or false')
    todo["done"] = body.get("done", todo["done"])
    return jsonify(todo)


@app.delete("/todos/<int:id>")
def delete_todo(id):
    del todos[find(id)["id"]]
    return "", 204


@app.errorhandler(HTTPException)
def json_error(error):
    return jsonify(error=error.description), error.code
